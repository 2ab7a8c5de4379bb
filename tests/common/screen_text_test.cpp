// Texts of several lines from outside (the message of the day, a server's
// prompt): the line breaks stay, everything else a terminal would obey is
// shown as '?'.
#include "common/screen_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

TEST(printable_lines, line_breaks_stay_and_control_characters_show)
{
    setlocale(LC_ALL, "C.UTF-8");
    struct lines_case {
        std::string in;
        std::string out;
    };
    const std::vector<lines_case> cases = {
        {"one\r\ntwo", "one\r\ntwo"},
        {"one\ntwo\rthree", "one\r\ntwo\r\nthree"},
        {"\n\nend\n", "\r\n\r\nend\r\n"},
        {"a\n\r\nb", "a\r\n\r\nb"},
        {"copy\033]52;c;SGk=\007 title\033]0;x\007 clear\033[H\033[2J", "copy?]52;c;SGk=? title?]0;x? clear?[H?[2J"},
        {"c1\xc2\x9b" "2J reset\033c", "c1?2J reset?c"},
        {"Gr\xc3\xbc\xc3\x9f\tdich", "Gr\xc3\xbc\xc3\x9f dich"},
        {"bad\xff\nnext", "bad?\r\nnext"},
        {"", ""},
    };
    for (const lines_case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(printable_lines(c.in), c.out);
    }
    setlocale(LC_ALL, "C");
}

}  // namespace
