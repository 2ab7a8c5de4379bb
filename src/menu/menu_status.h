// The two status lines under the menu and the search filter of the filter
// modes ('S' name, 'I' address, 'M' machine id, 'D' description).
#pragma once

#include "db/groups.h"
#include "db/servers.h"

#include <string>
#include <utility>

// Draws both status lines in standout on the two lowest rows of the
// terminal; the caller refreshes.
void draw_menu_status();

// Rebuilds the menu from the loaded records of the current kind that match
// search_text in search_mode, and posts it.
void filter_menu();

// The two status lines of the current state, padded to the terminal width
// `columns` (at most 255; 0 or less: not padded).
std::pair<std::string, std::string> menu_status_lines(int columns);

// Whether a field contains the text, ignoring the case of ASCII letters.
// An empty field never matches; the empty text matches any other field.
bool field_contains(const char *field, const char *text);

// Whether a record matches the text in a filter mode.
bool server_matches(const menu_server &server, char mode, const char *text);
bool group_matches(const group_record &group, char mode, const char *text);
