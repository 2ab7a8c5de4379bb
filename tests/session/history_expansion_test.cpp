// The bound of a history expansion, known before the expansion is made:
// never below what readline then makes, above the limit for the lines that
// ask for more, and not above it for the lines people type.
#include "session/history_expansion.h"

#include "common/owners.h"

#include <readline/history.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t limit = 16384;

class history_expansion : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_history();
        unstifle_history();
        history_comment_char = '#';
        for (const char *line : {"ls -l /var/log", "echo one two three", "cat a;b;c", "grep 'x' \"y y\""})
            add_history(line);
        // searches start at the end, as at a prompt
        using_history();
    }
    void TearDown() override { clear_history(); }

    // What readline makes of the line: the expansion, or the line itself
    // when it fails or only prints.
    static std::string expanded(const std::string &line)
    {
        std::string text = line;
        char *out = nullptr;
        int rc = history_expand(text.data(), &out);
        malloc_text owned(out);
        return (rc == 0 || rc == 1) && owned ? std::string(owned.get()) : line;
    }
};

TEST_F(history_expansion, bound_is_never_below_what_the_expansion_makes)
{
    const std::vector<std::string> events = {"!!", "!-2", "!1", "!ec", "!?two?", "!#", "!", "!nosuch", "!?%"};
    const std::vector<std::string> words = {"", ":0", ":1", ":1-2", ":2-", ":^", ":$", ":*", "$", "*", ":%"};
    const std::vector<std::string> modifiers = {"",
                                                ":h",
                                                ":t:r:e",
                                                ":q",
                                                ":x",
                                                ":p",
                                                ":s/o/XX/",
                                                ":gs/o/XX/",
                                                ":as/e/&&&/",
                                                ":Gs/o/\\&&/",
                                                ":s/one/1/:g&",
                                                ":s/e/E/:q",
                                                ":gs,o,o\\,o,",
                                                ":z"};
    size_t checked = 0, expanded_lines = 0;
    for (const std::string &e : events)
        for (const std::string &w : words)
            for (const std::string &m : modifiers)
                for (const std::string &around : {std::string("x "), std::string("\"q ")}) {
                    const std::string line = around + e + w + m + " tail";
                    SCOPED_TRACE(line);
                    const size_t bound = history_expansion_bound(line.c_str(), limit);
                    ASSERT_LE(bound, limit);
                    const std::string made = expanded(line);
                    EXPECT_GE(bound, made.size());
                    ++checked;
                    expanded_lines += made != line;
                }
    EXPECT_GT(checked, 1000u);
    // most of them expand: the measure is compared with real expansions
    EXPECT_GT(expanded_lines, 900u);
}

TEST_F(history_expansion, lines_that_ask_for_more_than_a_line)
{
    struct ask_case {
        const char *name;
        std::string line;
        bool over;
    };
    std::string doubling = "echo aaaaaaaa";
    for (int i = 0; i < 26; ++i)
        doubling += "!#";
    std::string chained = "!ec";
    for (int i = 0; i < 14; ++i)
        chained += ":gs/o/oo/";
    const ask_case table[] = {
        {"a plain line", std::string(limit, 'p'), false},
        {"the last line, four times", "!! !! !! !!", false},
        {"the line so far, doubled 26 times", doubling, true},
        {"the line so far, doubled 10 times", "echo aaaaaaaa!#!#!#!#!#!#!#!#!#!#", false},
        {"a global substitution repeated 14 times", chained, true},
        {"a replacement made of the pattern many times", "!ec:s/echo one two three/" + std::string(1000, '&') + "/",
         true},
        {"a quick substitution", "^one^uno^", false},
        // readline keeps the substitution of an earlier line; its size is
        // not known here
        {"an earlier line's substitution repeated", "!!:&", true},
        {"a comment after which nothing expands", "echo # !#!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#", false},
        {"a quoted expansion character", "echo \\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#\\!#", false},
    };
    for (const ask_case &c : table) {
        SCOPED_TRACE(c.name);
        const size_t bound = history_expansion_bound(c.line.c_str(), limit);
        EXPECT_EQ(bound > limit, c.over) << bound;
        if (!c.over) {
            EXPECT_GE(bound, expanded(c.line).size());
        }
    }
}

}  // namespace
