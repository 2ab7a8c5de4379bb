// The line syntax shared by kr.conf and kr.keys: "key value" lines.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the reader of a file makes of one line. `why` (skipped or refused)
// is what the line lacks; the line's number is added to it. It names no
// text of the line but a key the reader knows: a password pasted on a
// line of its own must not reach a refusal or a log.
struct conf_answer {
    enum class outcome { taken, skipped, refused };
    outcome what = outcome::taken;
    std::string why;
};
inline conf_answer conf_taken()
{
    return {};
}
inline conf_answer conf_skipped(std::string why)
{
    return {conf_answer::outcome::skipped, std::move(why)};
}
inline conf_answer conf_refused(std::string why)
{
    return {conf_answer::outcome::refused, std::move(why)};
}

// Takes one line's key and value. A line that carries something but no
// value (no blank, nothing but white space after it, or white space other
// than a blank inside the key) comes with an empty value and its first
// white-space-delimited word as the key.
using conf_item_fn = std::function<conf_answer(std::string_view key, std::string_view value)>;

// Calls `item` for every line that carries something, in file order, and
// stops at the first line refused. Lines are split at line feeds; an empty
// line, a line of white space and a line starting with '#' carry nothing.
// The key is the first blank-delimited word and the value is all that
// follows the one blank ending it, exactly as it stands (further blanks
// included). A line ending in a carriage return is refused. Returns "", or
// "line N: " and why the line is refused; each line skipped adds
// "line N: <why>, skipped" to *skipped (optional).
std::string parse_conf_lines(std::string_view text, const conf_item_fn &item,
                             std::vector<std::string> *skipped = nullptr);

// What a mode fault of an installation file says: who must own it and how.
std::string installed_mode_text();

// Why a file of the installation that holds passwords or keys (kr.conf,
// kr.keys, the gateway's key) must not be used: other accounts may read
// it, or an account other than root may write it (or make it readable).
// "" when it is as installed; else the path, the fault and how it must be.
std::string installed_file_fault(const char *path, const struct stat &st);

// Reads at most size-1 bytes of such a file, after checking the opened
// file as above. The length, or -1 with *cause (optional) naming the
// path and why: the system error (with the group or mode that keeps krsh
// from reading it), the mode fault, or an empty file.
ssize_t read_installed_file(const char *path, char *buf, std::size_t size, std::string *cause);

// Reads at most bufsize-1 bytes of the file and parses them as above; the
// buffer is wiped afterwards since these files hold passwords and keys.
// 0; -1 when the file cannot be read or is empty; -2 when a line is
// refused. *cause (optional) then names the file and the reason, and for a
// file the installation's group cannot read, or one that others may read
// or write, the group or mode that is wrong. The lines skipped go to *skipped (optional), each after the
// file's path.
int read_conf_file(const char *path, std::size_t bufsize, const conf_item_fn &item, std::string *cause,
                   std::vector<std::string> *skipped = nullptr);

// A key as a refusal shows it: quoted, printable, and cut short. Only for
// a key the reader knows.
std::string quoted_key(std::string_view key);
// What a line of a known key without a value lacks.
std::string key_without_value(std::string_view key);
// What a line lacks whose first word is no key the reader knows: the word
// may be a password or a piece of a key pasted on a line of its own, and
// is never named.
std::string no_known_key(std::string_view value);
