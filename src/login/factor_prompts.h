// The line readers of the second-factor prompts, on the curses screen.
#pragma once

#include <cstddef>

// Both readers: DEL (or Ctrl-H) takes back the last character, Ctrl-U the
// whole answer; Ctrl-D on an empty answer ends the input, as the end of
// the input does; other control characters never enter an answer.

// Shows "\r\n" and the prompt, then reads keys without echo until Enter
// or until width-1 characters are stored.
// Returns the number of characters read, or -1 when the input has ended.
int prompt_line(const char *prompt, char *buf, size_t width);

// Shows "\r\n" and the prompt; with no buffer or a width below 1 that is
// all (a message, result 0). Otherwise keeps and echoes letters and
// digits until Enter or width-1 of them.
// Returns the length, or -1 when the input has ended.
int prompt_alnum_line(const char *prompt, char *buf, int width);
