// The internal commands krinfo and krlist that the gateway answers itself
// during an interactive server login (krexit is the relay's own, krcp has
// its own file).
#pragma once

#include "db/servers.h"

// Each takes the typed line without its carriage return and may change it
// (trailing blanks are removed). 0 when the line is not this command, 1
// when it was answered (an error message included).

// The details of the current server (`container` when the login went
// through a host node, else `connected`) or of another reachable server
// named by name or address.
int run_krinfo_command(char *line, server_record &connected, server_record &container, int via_host_node);
// The names of the reachable servers, all or those containing a pattern.
int run_krlist_command(char *line);

// Prints the reachable servers' names, each after CR LF and a blank;
// pattern null or empty for all of them.
void list_accessible_servers(const char *pattern);
