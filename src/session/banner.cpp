#include "session/banner.h"

#include "common/screen_text.h"
#include "common/term.h"

#include <cstdio>
#include <string>

std::mutex output_mutex;

void print_server_banner(const char *title, const char *line1, const char *line2, int lock)
{
    // The name and the messages come from the database or from a server:
    // shown, never obeyed by the terminal.
    char cut[256];
    snprintf(cut, sizeof cut, "%s", title ? title : "");
    std::string bar = printable_text(cut);
    int cols = 0;
    if (get_window_size(0, &cols, nullptr) && cols > 0)
        bar = pad_to_columns(bar, cols > 255 ? 255 : cols);

    std::string text = "\r\n\n\033[0;37;44m";
    text += bar;
    text += "\033[0m\r\n\n";
    for (const char *line : {line1, line2}) {
        if (line && *line) {
            text += printable_text(line);
            text += "\r\n";
        }
    }

    std::unique_lock<std::mutex> held(output_mutex, std::defer_lock);
    if (lock)
        held.lock();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}
