// What the virtual shell and the parallel prompt do alike with a typed
// line: readline's one history list, every entry stamped with the time it
// was typed and written to the user's history file when a prompt is left,
// and the checks a line passes before it may run.
#pragma once

#include "db/settings.h"
#include "login/history_file.h"
#include "session/line_checks.h"

#include <cstddef>
#include <optional>
#include <string>

// The line after readline's history expansion; the line as typed when the
// expansion fails or only asks to print. Nothing when the expansion could
// make a line longer than max_command_line: it is then not made.
std::optional<std::string> expand_history_line(const char *line);

// Adds the line to the history, stamped with the present time; a line
// longer than max_command_line is not kept. The oldest entries go when the
// list would no longer fit the history file.
void add_stamped_history(const std::string &line);

// Prints every entry, numbered from 0, with the time it was typed.
void list_history();

// Makes readline wait for keys in slices that a stop request ends: a
// prompt then gives up its line (none of it runs) for every signal that
// ends the login, not only for the hang-up and termination request that
// readline knows itself. Once, before the first prompt.
void use_prompt_key_reader();

enum class line_verdict { run, too_long, empty, dangerous, not_allowed };

// Decides a line after its expansion; typed_length is the trimmed line's
// length as typed. Both must fit the line limit. Each prompt words its own
// refusals.
line_verdict check_prompt_line(const std::string &line, size_t typed_length, const settings_record &settings,
                               session_line_checks &checks);
