// The help, about and server-details windows that the menu opens over
// itself; each waits for a key and leaves the menu as it was.
#pragma once

#include "db/servers.h"
#include "common/modal_window.h"

#include <vector>

// Uses menu_kind, the hot keys, the rights, the settings (reloaded by the
// caller) and the user's group.
void show_help_window();
void show_about_window();
// The record of the current server, completed by load_server_details in
// mode 'Y'; the window applies the SSH-user mapping to it.
void show_server_details_window(server_record &server);

// What the help window lists for a menu of that kind.
std::vector<text_line> help_lines(char kind);

// The rows of the details window for a completed record: applies the
// SSH-user mapping (a refused one empties the password and the key) and
// tells whether the "SSH Key" row is among them.
std::vector<text_line> server_details_lines(server_record &server, bool &key_row_shown);

