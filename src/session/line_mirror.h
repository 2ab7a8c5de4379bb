// The gateway's picture of the command line being typed at a remote shell,
// built from the keys sent to it, so that a line can be checked before the
// shell runs it.
//
// The line editor is the server's, so the picture is a careful guess.
// Where a key may run the line or not, depending on the editor's mode
// (Ctrl-O; Enter right after an escape in the same read, which vi mode
// takes as "run" and emacs mode as "switch to vi mode"), the line is judged
// at once and also kept, and what is typed next is judged both as its
// continuation and as a line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Longest command line the mirror follows.
constexpr size_t MIRROR_MAX = 16384;
// Places where a line may have begun that one command line can hold.
constexpr size_t MIRROR_MAX_STARTS = 32;

struct typed_line_mirror {
    // The command being typed; a line end that a backslash continued is
    // kept as that backslash and '\n'.
    std::string line;
    // Places in `line` after which the editor may hold a line of its own.
    std::vector<size_t> starts;
    // The lines the last read completed, to be judged now, each ending in
    // '\r'.
    std::string judged;
    bool ctrl_d = false;
};

// Follows one read of keys; `judged` then holds what they completed.
// false when the read would take the line past MIRROR_MAX, or gives it
// more possible beginnings than the mirror follows: the read must be
// refused.
bool mirror_keys(typed_line_mirror &m, const char *keys, size_t len);

// Forgets the line being typed (the server dropped it).
void mirror_clear(typed_line_mirror &m);

// Whether the line ends in a backslash that escapes the line end after it.
bool ends_in_line_continuation(std::string_view line);

// The text as the shell reads it: a line end after an unescaped
// backslash joins the two lines (both characters go).
std::string join_continued_lines(std::string_view text);
