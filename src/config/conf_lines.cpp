/*
 * Splits configuration text into lines, cuts each line into a key and a value, and passes them to
 * a caller's callback, which answers taken, skipped or refused. read_conf_file reads the file
 * through read_installed_file, which checks the opened file's owner and mode before reading. It
 * then parses the text and puts the path before each skip and refusal. A permission error gets a
 * hint about the installation group.
 */
#include "config/conf_lines.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/owners.h"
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

conf_answer parse_line(std::string_view line, const conf_item_fn &item)
{
    // Only a '#' in column one makes a comment; " #x" is parsed as a line with the word "#x".
    if (line.empty() || line[0] == '#' || all_space(line))
        return conf_taken();
    if (line.back() == '\r')
        return conf_refused("the line ends in a carriage return (CR LF line ends)");

    std::size_t start = line.find_first_not_of(' ');
    // the first word up to any white space: what a line without a value
    // is named by
    std::size_t word_start = start;
    // Passes tabs and other white space after the leading blanks: for " \tkey value", start is 1
    // but word_start is 2.
    while (word_start < line.size() && is_space(line[word_start]))
        ++word_start;
    std::size_t word_end = word_start;
    while (word_end < line.size() && !is_space(line[word_end]))
        ++word_end;
    std::string_view word = line.substr(word_start, word_end - word_start);

    // The first blank anywhere on the line: "key" and "key   " (only blanks within 127 characters
    // after it) name a key without a value.
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || all_space(line.substr(blank, blank_window)))
        return item(word, {});
    // A key with a tab or other white space before the blank would carry
    // the start of its value (a password) into what a refusal or a log
    // line names: it is a key without a value.
    std::size_t end = line.find(' ', start);
    // Example: "db_user\tbob x" gives word_end 7 at the tab but end 11 at the blank, so db_user is
    // passed with no value.
    if (word_start != start || end != word_end || end + 1 >= line.size())
        return item(word, {});
    // The value keeps everything after the one blank, so "key  a" gives the value " a".
    return item(line.substr(start, end - start), line.substr(end + 1));
}

// Why the installation's group cannot read `path`: a binary that lost its
// setgid group (copied, or installed 0755), or a file or directory outside
// the group.
std::string group_access_hint(const char *path)
{
    // The checks go from the broadest cause to the narrowest: the group, the process's effective
    // group, the parent directory, then the file; the first that fails names the hint.
    const group *g = getgrnam(KRSH_GROUP);
    if (!g)
        return std::string("the group ") + KRSH_GROUP + " does not exist";
    const std::string owners = std::string("root:") + KRSH_GROUP;
    if (getegid() != g->gr_gid)
        return std::string("krsh does not run with the group ") + KRSH_GROUP + ": the binary must be " + owners +
               ", mode 2755";
    std::string dir(path);
    // Cuts at the last slash, so "/x/y/kr.conf" leaves "/x/y"; a path without a slash, or directly
    // under "/", leaves "", and the directory check is skipped.
    dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
    struct stat st {};
    if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || st.st_gid != g->gr_gid || !(st.st_mode & S_IXGRP)))
        return dir + " must be " + owners + ", mode 0750";
    if (stat(path, &st) == 0 && (st.st_gid != g->gr_gid || !(st.st_mode & S_IRGRP)))
        return installed_mode_text();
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

std::string installed_mode_text()
{
    return std::string("it must be root:") + KRSH_GROUP + ", mode 0640";
}

std::string installed_file_fault(const char *path, const struct stat &st)
{
    const char *fault = nullptr;
    if (st.st_mode & S_IROTH)
        fault = "other accounts may read it";
    else if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        fault = "accounts other than root may write it";
    if (!fault)
        return "";
    return std::string(path) + ": " + fault + " (" + installed_mode_text() + ")";
}

ssize_t read_installed_file(const char *path, char *buf, std::size_t size, std::string *cause)
{
    auto refuse = [&](const std::string &text) {
        if (cause)
            *cause = text;
        return -1;
    };
    if (cause)
        cause->clear();
    if (size == 0)
        return refuse(std::string(path) + ": no room to read it");
    buf[0] = '\0';
    // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal;
    // O_CLOEXEC keeps the descriptor from child processes.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return refuse(file_error(path, errno));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return refuse(file_error(path, errno));
    // a directory or the like says what reading it says
    std::string fault = S_ISREG(st.st_mode) ? installed_file_fault(path, st) : "";
    if (!fault.empty())
        return refuse(fault);
    // Clearing errno lets a negative result that sets no error be reported as an empty file.
    errno = 0;
    ssize_t n = read_fd(fd.get(), buf, size);
    if (n < 0)
        return refuse(errno != 0 ? file_error(path, errno) : std::string(path) + ": the file is empty");
    return n;
}

std::string quoted_key(std::string_view key)
{
    return "\"" + printable_text(key.substr(0, shown_key_length)) + "\"";
}

std::string key_without_value(std::string_view key)
{
    return quoted_key(key) + " has no value (a blank separates key and value)";
}

std::string no_known_key(std::string_view value)
{
    return value.empty() ? "no known key and no value" : "unknown key";
}

std::string parse_conf_lines(std::string_view text, const conf_item_fn &item, std::vector<std::string> *skipped)
{
    for (int number = 1; !text.empty(); ++number) {
        std::size_t nl = text.find('\n');
        conf_answer answer = parse_line(text.substr(0, nl), item);
        if (answer.what == conf_answer::outcome::refused)
            return "line " + std::to_string(number) + ": " + answer.why;
        if (answer.what == conf_answer::outcome::skipped && skipped)
            skipped->push_back("line " + std::to_string(number) + ": " + answer.why + ", skipped");
        if (nl == std::string_view::npos)
            break;
        // A last line without a line feed ends the loop above; a trailing line feed leaves text
        // empty, so no extra empty line is parsed.
        text.remove_prefix(nl + 1);
    }
    return "";
}

int read_conf_file(const char *path, std::size_t bufsize, const conf_item_fn &item, std::string *cause,
                   std::vector<std::string> *skipped)
{
    auto refuse = [&](int code, const std::string &text) {
        if (cause)
            *cause = text;
        return code;
    };
    // The lines are parsed straight from this buffer, so the views that item receives are valid
    // only during this call.
    wiped_buffer<char> buf(bufsize);
    std::string problem;
    ssize_t n = read_installed_file(path, buf.data(), buf.size(), &problem);
    if (n < 0)
        return refuse(-1, problem);
    // Skips are collected here first so that each can be given the path before it reaches the
    // caller.
    std::vector<std::string> lines_skipped;
    problem = parse_conf_lines(std::string_view(buf.data(), static_cast<std::size_t>(n)), item, &lines_skipped);
    if (skipped)
        for (const std::string &line : lines_skipped)
            skipped->push_back(std::string(path) + " " + line);
    if (!problem.empty())
        return refuse(-2, std::string(path) + " " + problem);
    return 0;
}
