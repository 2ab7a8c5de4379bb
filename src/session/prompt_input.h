// Reading a line at the prompts that use readline (the virtual shell, the
// parallel prompt and the copy prompts of the multi-server actions) within
// one bound, whatever the terminal sends: readline reads key by key in a
// line discipline of its own, so nothing but this bound stops a line that
// never ends.
#pragma once

#include "common/owners.h"

struct prompt_input {
    malloc_text line;  // null at the end of input
    // More than max_command_line characters were typed for the line: what
    // went beyond was left out (the user was told), so the line is not the
    // one typed and must be refused.
    bool too_long = false;
};

// readline(prompt), holding no more than max_command_line characters of
// the line while it is typed: keys that would insert beyond it are left
// out, as is the part of a paste beyond it; a numeric argument counts at
// most the room left (and never more than 1000), a search takes at most
// 256 keys and a keyboard macro at most max_command_line, and the undo
// list of a line is let go after that many keys. The bound is cleared when the line is
// emptied again.
prompt_input read_prompt_line(const char *prompt);
