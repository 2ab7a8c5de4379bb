#include "login/history_file.h"

#include "common/owners.h"
#include "common/screen_text.h"
#include "login/login_state.h"

#include <fcntl.h>
#include <readline/history.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Calls take(line, stamp) for each entry of the text that is not longer
// than max_line, in order, and returns how many were left out.
template <typename Take>
size_t for_each_history_entry(std::string_view text, char comment_char, size_t max_line, Take &&take)
{
    auto is_stamp = [comment_char](std::string_view l) {
        return comment_char != '\0' && l.size() >= 2 && l[0] == comment_char &&
               isdigit(static_cast<unsigned char>(l[1]));
    };
    const bool joined = is_stamp(text.substr(0, 2));
    size_t left_out = 0;
    bool have_entry = false, too_long = false;
    std::string line;
    std::string_view stamp, next_stamp;
    auto finish = [&] {
        if (!have_entry)
            return;
        if (too_long)
            ++left_out;
        else
            take(line, stamp);
    };
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        std::string_view l = text.substr(0, end);
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        l = l.substr(0, l.find('\0'));
        if (l.empty())
            continue;
        if (is_stamp(l)) {
            next_stamp = l;
            continue;
        }
        if (joined && have_entry && next_stamp.empty()) {
            if (!too_long && line.size() + 1 + l.size() <= max_line) {
                line += '\n';
                line += l;
            } else {
                too_long = true;
                line.clear();
            }
            continue;
        }
        finish();
        have_entry = true;
        too_long = l.size() > max_line;
        line.assign(too_long ? std::string_view() : l);
        stamp = next_stamp;
        next_stamp = {};
    }
    finish();
    return left_out;
}

// The size of an entry in the file as readline writes it.
size_t file_size_of(const HIST_ENTRY *e)
{
    size_t size = strlen(e->line) + 1;
    if (history_write_timestamps && e->timestamp && e->timestamp[0])
        size += strlen(e->timestamp) + 1;
    return size;
}

// The whole file, or false when it is not a regular file or larger than
// the bound (*why then says so).
bool read_bounded(int fd, std::string &text, std::string &why)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > max_history_file) {
        why = std::to_string(st.st_size) + " bytes, more than " + std::to_string(max_history_file);
        return false;
    }
    // it may grow meanwhile: one byte more than the bound tells
    text.resize(max_history_file + 1);
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > max_history_file) {
        why = "more than " + std::to_string(max_history_file) + " bytes";
        return false;
    }
    text.resize(got);
    return true;
}

}  // namespace

std::vector<history_entry> history_entries(std::string_view text, char comment_char, size_t keep,
                                            size_t max_line, size_t *left_out)
{
    size_t count = 0;
    for_each_history_entry(text, comment_char, max_line, [&](const std::string &, std::string_view) { ++count; });
    std::vector<history_entry> entries;
    size_t index = 0;
    size_t dropped = for_each_history_entry(text, comment_char, max_line,
                                            [&](const std::string &line, std::string_view stamp) {
                                                if (index++ + keep >= count)
                                                    entries.push_back({line, std::string(stamp)});
                                            });
    if (left_out)
        *left_out = dropped;
    return entries;
}

void trim_history_to_file_size()
{
    HIST_ENTRY **list = history_list();
    if (!list)
        return;
    size_t total = 0;
    int first_kept = 0;
    for (int i = history_length - 1; i >= 0; --i) {
        total += file_size_of(list[i]);
        if (total > max_history_file) {
            first_kept = i + 1;
            break;
        }
    }
    for (int i = 0; i < first_kept; ++i)
        free_history_entry(remove_history(0));
}

void read_history_file(int keep)
{
    const std::string file = history_file();
    if (keep <= 0 || file.empty())
        return;
    stifle_history(keep);
    // non-blocking: a fifo in its place would hold the login
    unique_fd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno != ENOENT)
            fprintf(stderr, "History file %s not read: %s\n", printable_text(file).c_str(), strerror(errno));
        return;
    }
    std::string text, why;
    if (!read_bounded(fd.get(), text, why)) {
        fprintf(stderr, "History file %s not read: %s\n", printable_text(file).c_str(), why.c_str());
        return;
    }
    size_t left_out = 0;
    for (const history_entry &e :
         history_entries(text, history_comment_char, static_cast<size_t>(keep), max_command_line, &left_out)) {
        add_history(e.line.c_str());
        if (!e.stamp.empty())
            add_history_time(e.stamp.c_str());
    }
    if (left_out > 0)
        fprintf(stderr, "History file %s: %zu entries longer than %zu characters left out\n",
                printable_text(file).c_str(), left_out, max_command_line);
}

void write_history_file(int keep)
{
    stifle_history(keep);
    const std::string file = history_file();
    if (keep > 0 && !file.empty())
        write_history(file.c_str());
}
