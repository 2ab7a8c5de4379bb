// The "key value" lines of kr.conf and kr.keys. The files are the
// installation's own, but an installer or an editor may leave anything in
// them, and they hold passwords: a line the parser misreads must not cost
// more than that line.
#include "config/conf_lines.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What the parser promises for every item it reports.
void check_item(std::string_view text, std::string_view key, std::string_view value)
{
    if (key.empty() || key.find_first_of(" \n") != std::string_view::npos || value.find('\n') != std::string_view::npos)
        abort();
    if (key.data() < text.data() || key.data() + key.size() > text.data() + text.size())
        abort();
    // a line without a value is named by its first word alone, which holds
    // no white space at all
    if (value.empty()) {
        for (char c : key)
            if (c == ' ' || (c >= 9 && c <= 13))
                abort();
        return;
    }
    // key and value are one line of the text, as they stand
    if (value.data() != key.data() + key.size() + 1 || value.data() + value.size() > text.data() + text.size() ||
        value.data()[-1] != ' ')
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    // every line skipped, every other one taken; a refusal names its line
    std::vector<std::string> skipped;
    size_t items = 0;
    std::string wrong = parse_conf_lines(
        text,
        [&](std::string_view key, std::string_view value) {
            check_item(text, key, value);
            return items++ % 2 == 0 ? conf_skipped("why") : conf_taken();
        },
        &skipped);
    if (!wrong.empty() && !wrong.starts_with("line "))
        abort();
    if (skipped.size() != (items + 1) / 2)
        abort();
    for (const std::string &line : skipped)
        if (!line.starts_with("line ") || !line.ends_with(": why, skipped"))
            abort();

    // the same text as a file read into a buffer smaller than it may be
    static int fd = memfd_create("kr.conf", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    size_t bufsize = 1 + data[0] % 64 * 8;
    read_conf_file(
        path.c_str(), bufsize,
        [&](std::string_view key, std::string_view value) {
            // nothing of it lies beyond what was read
            if (key.size() + (value.empty() ? 0 : 1 + value.size()) >= bufsize)
                abort();
            return conf_taken();
        },
        nullptr);
    return 0;
}
