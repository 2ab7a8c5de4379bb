// How the session code speaks about one server on the plain terminal: the
// server's name as a title bar with up to two message lines under it.
#pragma once

#include <mutex>

// Keeps a server's banner and its replayed output together on the terminal
// while parallel sessions run.
extern std::mutex output_mutex;

// Prints the title white on blue, filled with blanks to the terminal's
// width (at most 255), then each non-empty line. With lock set, the whole
// banner is printed under output_mutex.
void print_server_banner(const char *title, const char *line1, const char *line2, int lock);
