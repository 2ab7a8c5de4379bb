#include "login/factor_prompts.h"

#include "common/term.h"

#include <curses.h>

namespace {

constexpr int del_key = 127;

// The next key; ERR only when the input has ended or a hang-up asked the
// login to end, not when another signal interrupted the read.
int next_key()
{
    return wait_window_key(stdscr);
}

bool is_enter(int ch)
{
    return ch == '\n' || ch == '\r' || ch == KEY_ENTER;
}

}  // namespace

int prompt_line(const char *prompt, char *buf, size_t width)
{
    wprintw(stdscr, "\r\n%s", prompt);
    wrefresh(stdscr);
    if (!buf || width == 0)
        return 0;
    size_t n = 0;
    buf[0] = '\0';
    while (n + 1 < width) {
        int ch = next_key();
        if (ch == ERR) {
            buf[n] = '\0';
            return -1;
        }
        if (is_enter(ch))
            break;
        if (ch == del_key) {
            if (n > 0)
                buf[--n] = '\0';
            continue;
        }
        // function keys have no character to keep
        if (ch < 0 || ch > 0xff)
            continue;
        buf[n++] = static_cast<char>(ch);
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

int prompt_alnum_line(const char *prompt, char *buf, int width)
{
    wprintw(stdscr, "\r\n%s", prompt);
    wrefresh(stdscr);
    if (!buf || width < 1)
        return 0;
    int n = 0;
    buf[0] = '\0';
    while (n < width - 1) {
        int ch = next_key();
        if (ch == ERR) {
            buf[n] = '\0';
            return -1;
        }
        if (is_enter(ch))
            break;
        if (ch == del_key) {
            if (n > 0) {
                int y, x;
                getyx(stdscr, y, x);
                if (x > 0)
                    wmove(stdscr, y, x - 1);
                wdelch(stdscr);
                wrefresh(stdscr);
                buf[--n] = '\0';
            }
            continue;
        }
        bool ascii_alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!ascii_alnum)
            continue;
        buf[n++] = static_cast<char>(ch);
        waddch(stdscr, static_cast<chtype>(ch));
        wrefresh(stdscr);
    }
    buf[n] = '\0';
    return n;
}
