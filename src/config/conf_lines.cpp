#include "config/conf_lines.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/screen_text.h"
#include "common/text.h"
#include "config/wiped.h"
#include "paths.h"

namespace {

bool is_space(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

// how much of a line after its first blank is looked at to call it empty
constexpr std::size_t blank_window = 127;
constexpr std::size_t shown_key_length = 40;

bool all_space(std::string_view s)
{
    for (char c : s)
        if (!is_space(c))
            return false;
    return true;
}

// "" when the line is taken or carries nothing, else what is wrong
std::string parse_line(std::string_view line, const conf_item_fn &item)
{
    if (line.empty() || line[0] == '#' || all_space(line))
        return "";
    if (line.back() == '\r')
        return "the line ends in a carriage return (CR LF line ends)";

    std::size_t start = line.find_first_not_of(' ');
    // the first word, as a refusal names the key
    std::size_t word_start = start;
    while (word_start < line.size() && is_space(line[word_start]))
        ++word_start;
    std::size_t word_end = word_start;
    while (word_end < line.size() && !is_space(line[word_end]))
        ++word_end;
    auto no_value = [&] {
        return quoted_key(line.substr(word_start, word_end - word_start)) +
               " has no value (a blank separates key and value)";
    };

    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || all_space(line.substr(blank, blank_window)))
        return no_value();
    // A key with a tab or other white space before the blank would carry
    // the start of its value (a password) into a refusal that every user
    // sees: it is a key without a value.
    std::size_t end = line.find(' ', start);
    if (word_start != start || end != word_end || end + 1 >= line.size())
        return no_value();
    return item(line.substr(start, end - start), line.substr(end + 1));
}

// Why the installation's group cannot read `path`: a binary that lost its
// setgid group (copied, or installed 0755), or a file or directory outside
// the group.
std::string group_access_hint(const char *path)
{
    const group *g = getgrnam(KRSH_GROUP);
    if (!g)
        return std::string("the group ") + KRSH_GROUP + " does not exist";
    const std::string owners = std::string("root:") + KRSH_GROUP;
    if (getegid() != g->gr_gid)
        return std::string("krsh does not run with the group ") + KRSH_GROUP + ": the binary must be " + owners +
               ", mode 2755";
    std::string dir(path);
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    struct stat st {};
    if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || st.st_gid != g->gr_gid || !(st.st_mode & S_IXGRP)))
        return dir + " must be " + owners + ", mode 0750";
    if (stat(path, &st) == 0 && (st.st_gid != g->gr_gid || !(st.st_mode & S_IRGRP)))
        return "it must be " + owners + ", mode 0640";
    return "";
}

std::string file_error(const char *path, int error)
{
    std::string text = std::string(path) + ": " + std::strerror(error);
    if (error == EACCES) {
        std::string hint = group_access_hint(path);
        if (!hint.empty())
            text += " (" + hint + ")";
    }
    return text;
}

}  // namespace

std::string quoted_key(std::string_view key)
{
    return "\"" + printable_text(key.substr(0, shown_key_length)) + "\"";
}

std::string parse_conf_lines(std::string_view text, const conf_item_fn &item)
{
    for (int number = 1; !text.empty(); ++number) {
        std::size_t nl = text.find('\n');
        std::string problem = parse_line(text.substr(0, nl), item);
        if (!problem.empty())
            return "line " + std::to_string(number) + ": " + problem;
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return "";
}

int read_conf_file(const char *path, std::size_t bufsize, const conf_item_fn &item, std::string *cause)
{
    auto refuse = [&](int code, const std::string &text) {
        if (cause)
            *cause = text;
        return code;
    };
    wiped_buffer<char> buf(bufsize);
    errno = 0;
    ssize_t n = read_file(path, buf.data(), buf.size());
    int read_error = errno;
    if (n < 0)
        return refuse(-1, read_error != 0 ? file_error(path, read_error) : std::string(path) + ": the file is empty");
    std::string problem = parse_conf_lines(std::string_view(buf.data(), static_cast<std::size_t>(n)), item);
    if (!problem.empty())
        return refuse(-2, std::string(path) + " " + problem);
    return 0;
}
