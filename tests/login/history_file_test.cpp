// Reading a history file's text as readline writes it, within the bounds
// of a line and of the entries kept.
#include "login/history_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(history_file, entries_as_readline_writes_them_within_the_bounds)
{
    struct entries_case {
        const char *name;
        std::string text;
        size_t keep;
        std::vector<std::string> expected;  // "stamp|line"
        size_t left_out;
    };
    // 101 characters, one over the limit of 100 passed to history_entries below.
    const std::string long_line(101, 'y');
    const entries_case table[] = {
        {"stamped entries", "#1700000000\nls\n#1700000001\npwd\n", 10, {"#1700000000|ls", "#1700000001|pwd"}, 0},
        {"no stamps", "ls\npwd\n", 10, {"|ls", "|pwd"}, 0},
        // an entry that held a line end goes on over its lines
        {"an entry of two lines", "#1\necho a\necho b\n#2\nid\n", 10, {"#1|echo a\necho b", "#2|id"}, 0},
        {"without stamps every line is an entry", "echo a\necho b\n", 10, {"|echo a", "|echo b"}, 0},
        {"empty lines, a carriage return and an unended last line", "#1\n\nls\r\n\n#2\npwd", 10, {"#1|ls"}, 0},
        {"a comment that is no stamp", "#x\nls\n", 10, {"|#x", "|ls"}, 0},
        {"the newest are kept", "#1\na\n#2\nb\n#3\nc\n", 2, {"#2|b", "#3|c"}, 0},
        {"nothing kept", "#1\na\n", 0, {}, 0},
        {"an entry longer than a line", "#1\nls\n#2\n" + long_line + "\n#3\npwd\n", 10, {"#1|ls", "#3|pwd"}, 1},
        {"lines that go on an entry too long", "#1\n" + long_line + "\nmore\n#2\npwd\n", 10, {"#2|pwd"}, 1},
        {"an entry that its lines make too long", "#1\n" + std::string(60, 'x') + "\n" + std::string(60, 'z') + "\n",
         10, {}, 1},
        {"a line up to a NUL", std::string("#1\nls\0junk\n", 11), 10, {"#1|ls"}, 0},
    };
    for (const entries_case &c : table) {
        SCOPED_TRACE(c.name);
        // Starts at 99 so a count that history_entries never writes would show.
        size_t left_out = 99;
        std::vector<std::string> got;
        // '#' marks stamp lines and 100 is the longest entry kept; longer entries are left out and
        // counted. The entry of two 60-character lines is 60 + 1 + 60 = 121 with its line end, so
        // it is left out though each line fits.
        for (const history_entry &e : history_entries(c.text, '#', c.keep, 100, &left_out))
            got.push_back(e.stamp + "|" + e.line);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(left_out, c.left_out);
    }
}

}  // namespace
