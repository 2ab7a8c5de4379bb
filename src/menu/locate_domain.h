// The server menu's way to a server by a domain that it hosts.
#pragma once

// Asks for a domain name on the plain terminal, resolves it to an IPv4
// address, logs in to the one reachable server with that address and
// tells what the domain pointed to. The caller unposts the menu before and
// posts it after.
void locate_server_by_domain();
