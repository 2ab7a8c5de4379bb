// What an interactive login sets up between the second factor and the
// first menu visit, and the start of each visit.
#pragma once

#include <string>

enum class terminal_start { started, not_a_terminal, no_type, unknown_type, no_cursor_addressing };

// Starts curses on the login's terminal, whose type (TERM) is looked up in
// the system's terminal descriptions only: the environment names no home.
// A type longer than any real one is unknown; one that cannot move the
// cursor cannot show the menu. Its screens have the bounded window size.
terminal_start start_curses();

// Refuses the login that start_curses could not start. A missing, unknown
// or unusable type is told, named, on the screen and in the error log,
// with how to choose another.
[[noreturn]] void refuse_unusable_terminal(terminal_start why, const char *term);

// The message of the day, once per login, when the site sets one.
void show_motd();

// The first menu (group or servers of the default group), the terminal
// type for server ptys and the names of the search modes.
void prepare_menu_state();

// The terminal type announced to servers: the login's TERM (or "vt102")
// when the preference is exactly "auto", else the preference itself.
std::string terminal_type_for(const char *preference, const char *term);

// Readline's history with time stamps, read from the home directory when
// the user keeps any (within the bounds of history_file.h).
void start_history();

// The search mode at the start of a menu visit.
void choose_search_mode();
