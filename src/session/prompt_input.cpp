#include "session/prompt_input.h"

#include "common/i18n.h"
#include "common/text.h"
#include "login/history_file.h"

#include <readline/readline.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

namespace {

constexpr int ctrl_g = 7;  // ends a search, whatever the key map
constexpr size_t max_count = 1000;
// Keys of one search: readline shows the whole search text again for each
// of them.
constexpr size_t max_search_keys = 256;
// What a terminal sends around a paste; readline reads the whole paste
// before it inserts any of it.
constexpr char paste_start[] = "\033[200~";
constexpr char paste_end[] = "\033[201~";
constexpr size_t marker_length = sizeof paste_start - 1;

// One prompt at a time reads, on the main thread.
struct input_bound {
    rl_getc_func_t *getc = nullptr;
    rl_voidfunc_t *redisplay = nullptr;
    bool cut = false;       // something typed for the line was left out
    bool told = false;      // and the user was told
    bool dropping = false;  // the last key was left out
    size_t search_keys = 0, macro_keys = 0, undo_keys = 0;
    size_t start_seen = 0, end_seen = 0;  // how much of a marker the last keys were
    bool in_paste = false;
    bool discarding = false;  // the rest of a paste, up to its end marker
    size_t paste_room = 0;
    std::string pending;  // keys readline gets before any more are read
    int held = -1;        // a key to look at again before reading on
};
input_bound bound;

// True when c completes the marker.
bool marker_step(size_t &seen, const char *marker, int c)
{
    if (c == static_cast<unsigned char>(marker[seen])) {
        if (++seen < marker_length)
            return false;
        seen = 0;
        return true;
    }
    seen = c == static_cast<unsigned char>(marker[0]) ? 1 : 0;
    return false;
}

size_t room()
{
    const size_t end = static_cast<size_t>(std::max(rl_end, 0));
    return end >= max_command_line ? 0 : max_command_line - end;
}

// The longest start of the line, up to n bytes, that ends on a character.
int char_boundary(size_t n)
{
    if (MB_CUR_MAX == 1)
        return static_cast<int>(n);
    size_t at = 0;
    const size_t end = static_cast<size_t>(rl_end);
    while (at < end) {
        mbstate_t st{};
        size_t len = mbrlen(rl_line_buffer + at, end - at, &st);
        if (len == 0 || len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2))
            len = 1;
        if (at + len > n)
            break;
        at += len;
    }
    return static_cast<int>(at);
}

// Says once per line, under the line as far as it goes, that the rest is
// left out; then the prompt and the line again. The bell for every burst.
void tell_cut()
{
    bound.cut = true;
    if (!bound.dropping)
        rl_ding();
    bound.dropping = true;
    if (bound.told)
        return;
    bound.told = true;
    const int point = rl_point;
    rl_point = rl_end;
    bound.redisplay();
    const std::string text =
        format_text(256, _("The line is too long (at most %zu characters): what follows is left out."), max_command_line);
    fprintf(rl_outstream, "\r\n%s\r\n", text.c_str());
    fflush(rl_outstream);
    rl_on_new_line();
    rl_point = point;
    bound.redisplay();
}

// A key that readline would insert into the line as it is typed.
bool inserts(int c)
{
    constexpr int elsewhere = RL_STATE_MOREINPUT | RL_STATE_MULTIKEY | RL_STATE_ISEARCH | RL_STATE_NSEARCH |
                              RL_STATE_NUMERICARG | RL_STATE_COMPLETING | RL_STATE_VIMOTION | RL_STATE_CHARSEARCH;
    if (RL_ISSTATE(elsewhere) || c < 0 || c >= KEYMAP_SIZE)
        return false;
    Keymap map = rl_get_keymap();
    return map[c].type == ISFUNC && map[c].function == rl_insert;
}

bool paste_begins()
{
    return RL_ISSTATE(RL_STATE_MULTIKEY | RL_STATE_ISEARCH) &&
           rl_function_of_keyseq(paste_start, rl_get_keymap(), nullptr) == rl_bracketed_paste_begin;
}

// The next key for readline, after the bounds have looked at it.
int bounded_getc(FILE *in)
{
    input_bound &b = bound;
    for (;;) {
        if (!b.pending.empty()) {
            const int c = static_cast<unsigned char>(b.pending.front());
            b.pending.erase(0, 1);
            return c;
        }
        const int c = b.held >= 0 ? std::exchange(b.held, -1) : b.getc(in);
        if (c < 0)
            return c;
        if (b.discarding) {
            if (marker_step(b.end_seen, paste_end, c))
                b.discarding = false;
            continue;
        }
        if (b.in_paste) {
            if (marker_step(b.end_seen, paste_end, c)) {
                b.in_paste = false;
                return c;
            }
            if (b.paste_room > 0) {
                --b.paste_room;
                return c;
            }
            // readline's paste ends here; the rest of it is left out
            tell_cut();
            b.in_paste = false;
            b.discarding = true;
            b.pending = paste_end;
            continue;
        }
        if (marker_step(b.start_seen, paste_start, c) && paste_begins()) {
            b.in_paste = true;
            b.end_seen = 0;
            b.paste_room = room();
            return c;
        }
        if (RL_ISSTATE(RL_STATE_ISEARCH | RL_STATE_NSEARCH)) {
            if (++b.search_keys > max_search_keys) {
                // the search ends; the key goes to the line
                b.search_keys = 0;
                b.held = c;
                rl_ding();
                return ctrl_g;
            }
        } else {
            b.search_keys = 0;
        }
        if (RL_ISSTATE(RL_STATE_MACRODEF)) {
            if (++b.macro_keys > max_command_line) {
                b.macro_keys = 0;
                rl_end_kbd_macro(1, 0);
                rl_ding();
            }
        } else {
            b.macro_keys = 0;
        }
        if (RL_ISSTATE(RL_STATE_NUMERICARG)) {
            const size_t most = std::max<size_t>(1, std::min(room(), max_count));
            if (static_cast<size_t>(rl_numeric_arg) > most) {
                rl_numeric_arg = static_cast<int>(most);
                tell_cut();
            }
        }
        if (RL_ISSTATE(RL_STATE_READCMD) && rl_end == 0)
            b.cut = b.told = false;
        if (room() == 0 && inserts(c)) {
            tell_cut();
            continue;
        }
        b.dropping = false;
        if (++b.undo_keys > max_command_line) {
            b.undo_keys = 0;
            rl_free_undo_list();
        }
        return c;
    }
}

// What a key inserted beyond the bound in one go (a yank, a count) is cut
// off before the line is shown.
void bounded_redisplay()
{
    if (rl_end > static_cast<int>(max_command_line)) {
        rl_delete_text(char_boundary(max_command_line), rl_end);
        rl_point = std::min(rl_point, rl_end);
        tell_cut();
    }
    bound.redisplay();
}

}  // namespace

prompt_input read_prompt_line(const char *prompt)
{
    bound = input_bound{};
    bound.getc = rl_getc_function;
    bound.redisplay = rl_redisplay_function;
    rl_getc_function = bounded_getc;
    rl_redisplay_function = bounded_redisplay;
    prompt_input r;
    r.line.reset(readline(prompt));
    rl_getc_function = bound.getc;
    rl_redisplay_function = bound.redisplay;
    r.too_long = r.line && (bound.cut || strlen(r.line.get()) > max_command_line);
    return r;
}
