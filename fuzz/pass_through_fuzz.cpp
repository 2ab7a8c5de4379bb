// The command line of a pass-through login ("ssh gateway 'scp -t x'"), as
// the client sent it.
#include "login/pass_through.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each word in single quotes, a quote inside as '\''.
std::string quoted(const std::vector<std::string> &words)
{
    std::string line;
    for (const auto &w : words) {
        if (!line.empty())
            line += ' ';
        line += '\'';
        for (char c : w)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // the shell gets the line as a C string
    const char *text = reinterpret_cast<const char *>(data);
    std::string line(text, strnlen(text, size));
    pass_kind kind = classify_pass_through(line);

    std::vector<std::string> words;
    if (split_command_line(line, words) != 0)
        return 0;
    // what the splitter accepts, quoted again, splits into the same words
    std::vector<std::string> again;
    if (split_command_line(quoted(words), again) != 0 || again != words)
        abort();

    static const std::vector<std::string> no_dirs;
    std::vector<std::string> argv;
    if (pass_through_argv(kind, words, argv, no_dirs) != 0)
        return 0;
    // a program that runs is named by its absolute path
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        abort();
    for (const auto &a : argv)
        if (a.find_first_of("\r\n") != std::string::npos)
            abort();
    return 0;
}
