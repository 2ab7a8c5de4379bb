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

constexpr int ctrl_d = 4, ctrl_h = 8, ctrl_u = 21;

// What a key does to an answer being typed.
enum class key_effect { finish, end_of_input, erase, clear, add, ignore };

key_effect effect_of(int ch, size_t typed)
{
    if (ch == ERR)
        return key_effect::end_of_input;
    if (is_enter(ch))
        return key_effect::finish;
    // Ctrl-D as at a shell: the end of input on an empty line, else nothing.
    if (ch == ctrl_d)
        return typed == 0 ? key_effect::end_of_input : key_effect::ignore;
    if (ch == del_key || ch == ctrl_h || ch == KEY_BACKSPACE)
        return key_effect::erase;
    if (ch == ctrl_u)
        return key_effect::clear;
    // function keys and control characters are never part of an answer
    if (ch < 0x20 || ch > 0xff)
        return key_effect::ignore;
    return key_effect::add;
}

// Takes back the last echoed character on the screen.
void unecho_one()
{
    int y, x;
    getyx(stdscr, y, x);
    if (x > 0)
        wmove(stdscr, y, x - 1);
    wdelch(stdscr);
}

// Reads an answer into buf (width > 0) until Enter or width-1 characters;
// keeps the keys that `wanted` accepts, echoing them when `echo` is set.
// Returns the length, or -1 when the input has ended.
int read_answer(char *buf, size_t width, bool (*wanted)(int), bool echo)
{
    size_t n = 0;
    buf[0] = '\0';
    while (n + 1 < width) {
        int ch = next_key();
        key_effect effect = effect_of(ch, n);
        switch (effect) {
        case key_effect::finish:
            buf[n] = '\0';
            return static_cast<int>(n);
        case key_effect::end_of_input:
            buf[n] = '\0';
            return -1;
        case key_effect::erase:
        case key_effect::clear: {
            size_t keep = effect == key_effect::erase && n > 0 ? n - 1 : 0;
            while (n > keep) {
                buf[--n] = '\0';
                if (echo)
                    unecho_one();
            }
            if (echo)
                wrefresh(stdscr);
            break;
        }
        case key_effect::add:
            if (!wanted(ch))
                break;
            buf[n++] = static_cast<char>(ch);
            if (echo) {
                waddch(stdscr, static_cast<chtype>(ch));
                wrefresh(stdscr);
            }
            break;
        case key_effect::ignore:
            break;
        }
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

bool any_character(int)
{
    return true;
}

bool ascii_alnum(int ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

}  // namespace

int prompt_line(const char *prompt, char *buf, size_t width)
{
    wprintw(stdscr, "\r\n%s", prompt);
    wrefresh(stdscr);
    if (!buf || width == 0)
        return 0;
    return read_answer(buf, width, any_character, false);
}

int prompt_alnum_line(const char *prompt, char *buf, int width)
{
    wprintw(stdscr, "\r\n%s", prompt);
    wrefresh(stdscr);
    if (!buf || width < 1)
        return 0;
    return read_answer(buf, static_cast<size_t>(width), ascii_alnum, true);
}
