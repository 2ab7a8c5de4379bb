// How long readline's history expansion of a line can get, known before
// the expansion is made. A line chooses its own growth: `!#` repeats what
// the line made so far (26 of them make gigabytes of 60 typed characters),
// a global substitution repeats its replacement for every match, and
// modifiers chain.
#pragma once

#include <cstddef>

// An upper bound of the length of history_expand's result for `line`
// against the present history list, or a number above `limit` as soon as
// the bound passes it. It follows the expansion's own reading of the line
// (events, word designators, modifiers, quotes, the comment character) and
// looks up the events it names; where the text a part would make is not
// known here (the substitution of an earlier line repeated by `:&`), it
// takes the longest that part can make. A line whose expansion would fail
// gets the length of the line itself.
size_t history_expansion_bound(const char *line, size_t limit);
