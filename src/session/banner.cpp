#include "session/banner.h"

#include "common/term.h"

#include <cstdio>
#include <cstring>
#include <string>

std::mutex output_mutex;

void print_server_banner(const char *title, const char *line1, const char *line2, int lock)
{
    char bar[256];
    snprintf(bar, sizeof bar, "%s", title ? title : "");
    int cols = 0;
    if (get_window_size(0, &cols, nullptr) && cols > 0) {
        size_t width = cols > 255 ? 255 : static_cast<size_t>(cols);
        size_t len = strlen(bar);
        if (len < width) {
            memset(bar + len, ' ', width - len);
            bar[width] = '\0';
        }
    }

    std::string text = "\r\n\n\033[0;37;44m";
    text += bar;
    text += "\033[0m\r\n\n";
    for (const char *line : {line1, line2}) {
        if (line && *line) {
            text += line;
            text += "\r\n";
        }
    }

    std::unique_lock<std::mutex> held(output_mutex, std::defer_lock);
    if (lock)
        held.lock();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}
