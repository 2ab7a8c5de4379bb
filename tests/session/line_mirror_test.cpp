// The mirror of the line typed at a remote shell: which lines each read of
// keys completes for the checks, as bash's line editor would run them.
#include "session/line_mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct mirror_case {
    const char *name;
    std::vector<std::string> reads;
    std::vector<std::string> judged;  // after each read
};

TEST(line_mirror, lines_each_read_completes)
{
    const std::vector<mirror_case> cases = {
        {"typed line", {"ls -", "l\r"}, {"", "ls -l\r"}},
        {"lines completed in one read", {"ls\rcat x\rid"}, {"ls\rcat x\r"}},
        {"Ctrl-J ends a line", {"ls\n"}, {"ls\r"}},
        {"an empty line is nothing", {"\r\r"}, {""}},
        {"Backspace and Ctrl-H", {"lx\x7fs\x08s\r"}, {"ls\r"}},
        {"Ctrl-U drops the line", {"rm x\x15ls\r"}, {"ls\r"}},
        {"Ctrl-C drops the line", {"rm x\x03ls\r"}, {"ls\r"}},
        {"arrow and function keys type nothing", {"l\x1b[D\x1b[1;5Cs\x1bOA\r"}, {"ls\r"}},
        {"Alt with a key types nothing", {"a\x1b" "fb\r"}, {"ab\r"}},
        // a line that ends in an unescaped backslash goes on
        {"backslash continues the line", {"tou\\\r", "ch x\r"}, {"", "tou\\\nch x\r"}},
        {"escaped backslash ends it", {"ls \\\\\r"}, {"ls \\\\\r"}},
        {"Backspace stops at a continued line", {"ab\\\r\x7f\x7f" "c\r"}, {"ab\\\nc\r"}},
        {"Ctrl-U drops only the continued line", {"tou\\\rxx\x15" "ch x\r"}, {"tou\\\nch x\r"}},
        {"Ctrl-C drops the whole command", {"tou\\\r\x03" "ch x\r"}, {"ch x\r"}},
        // Ctrl-O: run (emacs mode) or not; judged now and kept
        {"Ctrl-O", {"tou\x0f", "ch x\r"}, {"tou\r", "touch x\rch x\r"}},
        {"Ctrl-O on an empty line", {"\x0f\x0fls\r"}, {"ls\r"}},
        // Enter right after an escape in one read: vi mode runs the line,
        // emacs mode switches to vi mode and keeps it
        {"ESC Enter", {"tou\x1b\r", "ch x\r"}, {"tou\r", "touch x\rch x\r"}},
        {"ESC O Enter", {"ls\x1bO\r"}, {"ls\r"}},
        {"ESC O Ctrl-J", {"ls\x1bO\n"}, {"ls\r"}},
        {"ESC [ Enter", {"ls\x1b[1\r"}, {"ls\r"}},
        {"ESC ESC Enter", {"ls\x1b\x1b\r"}, {"ls\r"}},
        {"ESC then Enter in two reads", {"ls\x1b", "\r"}, {"", "ls\r"}},
        {"ESC Ctrl-C", {"rm x\x1b\x03ls\r"}, {"ls\r"}},
        {"a later line judged from each place it may begin", {"touch y\x1b\r\x15ls\r"}, {"touch y\rls\r"}},
        {"Backspace across a possible beginning", {"tout\x1b\r\x7f" "ch x\r"}, {"tout\rtouch x\rch x\r"}},
        {"backslash before ESC Enter continues", {"tou\\\x1b\r", "ch x\r"}, {"", "tou\\\nch x\r"}},
    };
    for (const mirror_case &c : cases) {
        SCOPED_TRACE(c.name);
        typed_line_mirror m;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            EXPECT_TRUE(mirror_keys(m, c.reads[i].data(), c.reads[i].size()));
            EXPECT_EQ(m.judged, c.judged[i]) << "after read " << i;
        }
    }
}

// Each possible beginning is judged again at every line end, so their
// number is bounded, like the line's length: past a bound the read is
// refused.
TEST(line_mirror, line_length_and_possible_beginnings_are_bounded)
{
    {
        typed_line_mirror m;
        const std::string at_limit(MIRROR_MAX, 'x');
        EXPECT_TRUE(mirror_keys(m, at_limit.data(), at_limit.size()));
        EXPECT_FALSE(mirror_keys(m, "\r", 1));
        mirror_clear(m);
        EXPECT_TRUE(mirror_keys(m, "\r", 1));
    }

    typed_line_mirror m;
    for (size_t i = 0; i < MIRROR_MAX_STARTS; ++i)
        ASSERT_TRUE(mirror_keys(m, "a\x0f", 2)) << i;
    EXPECT_EQ(m.starts.size(), MIRROR_MAX_STARTS);
    EXPECT_FALSE(mirror_keys(m, "b\x0f", 2));
    mirror_clear(m);
    EXPECT_TRUE(mirror_keys(m, "ls\r", 3));
    EXPECT_EQ(m.judged, "ls\r");
}

TEST(line_mirror, continued_lines_join_as_the_shell_reads_them)
{
    struct join_case {
        std::string in;
        std::string out;
    };
    const join_case cases[] = {
        {"tou\\\nch", "touch"},
        {"tou\\\rch\r", "touch\r"},
        {"a\\\n\\\nb", "ab"},
        {"a\\\\\nb", "a\\\\\nb"},
        {"a\\\\\\\nb", "a\\\\b"},
        {"a\\", "a\\"},
        {"a\\b\nc", "a\\b\nc"},
    };
    for (const join_case &c : cases)
        EXPECT_EQ(join_continued_lines(c.in), c.out) << c.in;
    EXPECT_TRUE(ends_in_line_continuation("tou\\"));
    EXPECT_TRUE(ends_in_line_continuation("a\\\\\\"));
    EXPECT_FALSE(ends_in_line_continuation("a\\\\"));
}

}  // namespace
