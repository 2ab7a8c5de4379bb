// What an interactive login sets up between the second factor and the
// first menu visit, and the start of each visit.
#pragma once

#include <string>

// Starts curses on the login's terminal. False when there is no usable
// terminal (standard input or output is not one, or its type is unknown).
bool start_curses();

// The message of the day, once per login, when the site sets one.
void show_motd();

// The first menu (group or servers of the default group), the terminal
// type for server ptys and the names of the search modes.
void prepare_menu_state();

// The terminal type announced to servers: the login's TERM (or "vt102")
// when the preference is exactly "auto", else the preference itself.
std::string terminal_type_for(const char *preference, const char *term);

// Readline's history with time stamps, read from the home directory when
// the user keeps any.
void start_history();

// The search mode at the start of a menu visit.
void choose_search_mode();
