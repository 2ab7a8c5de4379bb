// The line syntax shared by kr.conf and kr.keys: "key value" lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

using conf_item_fn = std::function<void(std::string_view key, std::string_view value)>;

// Calls `item` once for every line that carries a key and a value, in file
// order. Lines are split at line feeds; a line starting with '#' is a
// comment; the key is the first blank-delimited word and the value is all
// that follows the one blank ending it, exactly as it stands (further
// blanks and a carriage return included). Lines without a blank, or with
// only whitespace after the key, are skipped.
void parse_conf_lines(std::string_view text, const conf_item_fn &item);

// Reads at most bufsize-1 bytes of the file and parses them as above; the
// buffer is wiped afterwards since these files hold passwords and keys.
// 0, or -1 when the file is missing, unreadable or empty.
int read_conf_file(const char *path, std::size_t bufsize, const conf_item_fn &item);
