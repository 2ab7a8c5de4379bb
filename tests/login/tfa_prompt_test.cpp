// The line readers of the second-factor prompts, on a real curses screen.
#include "login/factor_prompts.h"
#include "tfa_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One prompt case: keys typed into the pty, whether the pty is hung up afterwards, the buffer size
// handed to the reader, the expected return value and the expected text in the buffer.
struct line_case {
    const char *name;
    std::string keys;
    bool hang_up;
    int width;
    int result;
    std::string answer;
};

TEST(tfa_prompt, prompt_line_reads_keys_without_echo)
{
    // Worked cases: "ab", two deletes and "c" leave "c" with a result of 1; with width 4, "abcdef"
    // stops after three characters, the fourth byte holding the terminator.
    const std::vector<line_case> cases = {
        {"enter ends the answer", "abc\n", false, 257, 3, "abc"},
        {"enter alone is an empty answer", "\n", false, 257, 0, ""},
        {"del as the first key is ignored", "\x7f" "ab\n", false, 257, 2, "ab"},
        {"del takes back the last character", "ab\x7f\x7f" "c\n", false, 257, 1, "c"},
        {"blanks and punctuation are kept", "a b!%s\n", false, 257, 6, "a b!%s"},
        {"a full buffer ends the answer without enter", "abcdef", false, 4, 3, "abc"},
        {"end of input is no answer", "ab", true, 257, -1, "ab"},
        {"end of input at once", "", true, 257, -1, ""},
        {"ctrl-d on an empty answer ends the input", "\x04" "abc\n", false, 257, -1, ""},
        {"ctrl-d after typed characters is no character", "ab\x04" "c\n", false, 257, 3, "abc"},
        {"control characters never enter an answer", "a\x01" "b\t\x1b" "c\x07\n", false, 257, 3, "abc"},
        {"ctrl-u clears the answer", "wrong\x15" "ok\n", false, 257, 2, "ok"},
        {"ctrl-h takes back the last character", "ab\x08" "c\n", false, 257, 2, "ac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tfa::pty_screen screen;
        screen.type(c.keys);
        if (c.hang_up)
            screen.hang_up();
        // The buffer is filled with 'x', so only a written terminator lets the text compare equal
        // to the answer.
        std::vector<char> buf(static_cast<size_t>(c.width), 'x');
        EXPECT_EQ(prompt_line("Enter security code: ", buf.data(), buf.size()), c.result);
        EXPECT_EQ(std::string(buf.data()), c.answer);
        EXPECT_TRUE(screen.wait_for("Enter security code: ")) << screen.output();
        std::string shown = screen.output();
        // nothing typed reaches the screen
        if (c.answer.size() > 2) {
            // Only answers longer than two characters are searched, because a short one can occur
            // in the prompt itself, as "c" does in "code".
            EXPECT_EQ(shown.find(c.answer), std::string::npos) << shown;
        }
    }
}

TEST(tfa_prompt, prompt_alnum_line_keeps_letters_and_digits_only)
{
    const std::vector<line_case> cases = {
        {"blanks and punctuation are dropped", "a b-c.1!\n", false, 128, 4, "abc1"},
        {"del at the start does nothing", "\x7f" "x\n", false, 128, 1, "x"},
        {"del takes back the last kept one", "ab\x7f" "c\n", false, 128, 2, "ac"},
        {"a full buffer ends the answer", "abcd", false, 3, 2, "ab"},
        {"end of input", "a", true, 128, -1, "a"},
        {"ctrl-d on an empty answer ends the input", "\x04" "1\n", false, 128, -1, ""},
        {"ctrl-d after typed characters is no character", "1\x04" "2\n", false, 128, 2, "12"},
        {"ctrl-u clears the answer", "12\x15" "3\n", false, 128, 1, "3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tfa::pty_screen screen;
        screen.type(c.keys);
        if (c.hang_up)
            screen.hang_up();
        std::vector<char> buf(static_cast<size_t>(c.width), 'x');
        // The size passed here is c.width, an int, where the other test passes buf.size().
        EXPECT_EQ(prompt_alnum_line("Passcode or option (1-3): ", buf.data(), c.width), c.result);
        EXPECT_EQ(std::string(buf.data()), c.answer);
    }
}

TEST(tfa_prompt, prompt_alnum_line_without_buffer_only_shows_the_text)
{
    tfa::pty_screen screen;
    screen.type("zz\n");
    // With no buffer, or a size of 0, the call only shows the text, returns 0 and reads no key.
    EXPECT_EQ(prompt_alnum_line("Please wait...", nullptr, 0), 0);
    char buf[8] = "";
    EXPECT_EQ(prompt_alnum_line("Please wait...", buf, 0), 0);
    // the keys are still there for the next prompt
    EXPECT_EQ(prompt_alnum_line("next: ", buf, sizeof buf), 2);
    // Both typed keys are still unread, so the next prompt takes them and returns 2.
    EXPECT_STREQ(buf, "zz");
}

}  // namespace
