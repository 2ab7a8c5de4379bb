// The line syntax shared by kr.conf and kr.keys: "key value" lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Takes one line's key and value: "" when it accepts them, else what is
// wrong with them (the refusal adds the line's number).
using conf_item_fn = std::function<std::string(std::string_view key, std::string_view value)>;

// Calls `item` for every line that carries a setting, in file order, and
// stops at the first line that is wrong. Lines are split at line feeds; an
// empty line, a line of blanks and a line starting with '#' carry nothing.
// The key is the first blank-delimited word and the value is all that
// follows the one blank ending it, exactly as it stands (further blanks
// included). A key without a value, or a line ending in a carriage return,
// is wrong. Returns "", or "line N: " and what is wrong.
std::string parse_conf_lines(std::string_view text, const conf_item_fn &item);

// Reads at most bufsize-1 bytes of the file and parses them as above; the
// buffer is wiped afterwards since these files hold passwords and keys.
// 0; -1 when the file cannot be read or is empty; -2 when a line is wrong.
// *cause (optional) then names the file and the reason, and for a file
// the installation's group cannot read, the group or mode that is wrong.
int read_conf_file(const char *path, std::size_t bufsize, const conf_item_fn &item, std::string *cause);

// A key as a refusal shows it: quoted, printable, and cut short.
std::string quoted_key(std::string_view key);
