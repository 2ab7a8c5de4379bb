// The details of one server as text for a raw-mode terminal (the krinfo
// answer), and the server's custom fields for that text and for the
// menu's details window.
#pragma once

#include "db/servers.h"

#include <curses.h>

// Reloads the server's full details into `server` (its id must be set),
// applies the SSH-user mapping and prints one labelled line per field,
// secrets only under the matching function rights.
void print_server_details(server_record &server);

// The custom fields of a server: mode 'S' draws them into `win`, any other
// mode prints them to standard output as lines of the details text.
void print_custom_fields(int server_id, char mode, WINDOW *win);
