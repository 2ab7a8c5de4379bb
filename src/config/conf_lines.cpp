#include "config/conf_lines.h"

#include "common/text.h"
#include "config/wiped.h"

namespace {

bool is_space(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

// how much of a line after its first blank is looked at to call it empty
constexpr std::size_t blank_window = 127;

void parse_line(std::string_view line, const conf_item_fn &item)
{
    if (line.empty() || line[0] == '#')
        return;
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return;
    bool all_space = true;
    for (char c : line.substr(blank, blank_window)) {
        if (!is_space(c)) {
            all_space = false;
            break;
        }
    }
    if (all_space)
        return;

    std::size_t start = line.find_first_not_of(' ');
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos || end + 1 >= line.size())
        return;
    item(line.substr(start, end - start), line.substr(end + 1));
}

}  // namespace

void parse_conf_lines(std::string_view text, const conf_item_fn &item)
{
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        parse_line(text.substr(0, nl), item);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

int read_conf_file(const char *path, std::size_t bufsize, const conf_item_fn &item)
{
    wiped_buffer<char> buf(bufsize);
    ssize_t n = read_file(path, buf.data(), buf.size());
    if (n < 0)
        return -1;
    parse_conf_lines(std::string_view(buf.data(), static_cast<std::size_t>(n)), item);
    return 0;
}
