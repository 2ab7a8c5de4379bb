// Texts on their way to the screen: what the database, a target server or
// a user typed is made safe to draw, measured in screen columns and cut to
// fit. Everything from outside goes to the terminal (and to the error log)
// through printable_text or printable_lines.
#pragma once

#include <string>
#include <string_view>

// The text with every character that the terminal would not show as
// itself (control characters, escapes, bytes that are not a character in
// the current locale) replaced by '?', and tabs by a blank. A stored name
// can thus never move the cursor or send a terminal command.
std::string printable_text(std::string_view text);

// printable_text for a text of several lines: every line break (CR LF, LF
// or a lone CR) becomes CR LF, which starts a new line on a terminal in
// any mode.
std::string printable_lines(std::string_view text);

// Columns that a printable text takes on the screen.
int text_columns(std::string_view text);

// The longest start of a printable text that takes at most `columns`
// columns, cut at a character boundary.
std::string cut_to_columns(std::string_view text, int columns);

// The printable text, filled with blanks to `columns` columns when it is
// narrower; a wider text is returned whole.
std::string pad_to_columns(std::string_view text, int columns);
