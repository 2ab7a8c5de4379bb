// The copy and parallel prompts read their lines with readline, inside the
// process that holds the gateway's secrets: they take no key map from the
// account's home (~/.inputrc and what it includes, which the account fills
// at will over sftp), while their history stays the account's file in its
// home, read at login and written with the account's rights.
#include "menu_support.h"
#include "menu_logout.h"
#include "memory_cap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using menutest::menu_login;
using rig::shell_quote;

const std::string list_menu = "MEXEC [Normal / ]";

class prompt_home : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        g.grant({"allow_mexec", "scp"});
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1);
        add_list(1, "Mlist", "One web", {1});
        preference("mexec_history", "50");
    }

    // A file of the account's own in its home.
    void home_file(const std::string &name, const std::string &content)
    {
        const std::string path = g.home(account) + "/" + name;
        rig::temp_dir tmp;
        rig::run("cp " + shell_quote(tmp.write("f", content)) + " " + shell_quote(path) + " && chown " + account +
                 ": " + shell_quote(path) + " && chmod 600 " + shell_quote(path));
    }
};

TEST_F(prompt_home, a_self_including_inputrc_is_not_read_and_the_history_stays_in_the_home)
{
    home_file(".inputrc", "$include ~/.inputrc\n");
    home_file(".history", "#1700000000\necho from-an-earlier-login\n");
    auto s = start_ssh(100, 40);
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    s->keys({"F7"});
    ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();

    // the first prompt of the login sets readline up
    s->keys({"F9"});
    ASSERT_TRUE(s->wait_for("[Source file]>")) << s->capture();
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();

    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("[list:Mlist]#")) << s->capture();
    s->keys({"-l", "mxhistory"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("): echo from-an-earlier-login")) << s->capture();
    s->keys({"-l", "echo krsh-$((6*7))"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("krsh-42")) << s->capture();
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();

    const std::string history_path = g.home(account) + "/.history";
    const std::string history = rig::read_all(history_path);
    EXPECT_NE(history.find("\necho from-an-earlier-login\n"), std::string::npos) << history;
    EXPECT_NE(history.find("\necho krsh-$((6*7))\n"), std::string::npos) << history;
    struct stat st {};
    ASSERT_EQ(stat(history_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, g.uid(account));
}

// The account fills its history file at will (sftp): the login looks at
// it before it reads it. A file larger than the bound is not read at all
// (a line in krsh.log says so; lines of one character made a login hold
// about 51 bytes for each byte of the file), an entry longer than a line
// is left out, and no more entries are read than the preference keeps.
// The login's memory is watched from outside and capped.
TEST_F(prompt_home, the_history_file_is_looked_at_before_it_is_read)
{
    std::string many;
    for (int i = 0; i < 80; ++i)
        many += "#1700000000\necho entry-" + std::to_string(i) + "\n";
    std::string big = "#1700000000\necho from-a-big-file\n";
    while (big.size() < 8u * 1024 * 1024)
        big += "a\na\na\na\na\na\na\na\n";
    struct history_case {
        const char *name;
        std::string content;
        std::vector<std::string> listed;  // by mxhistory
        std::vector<std::string> not_listed;
        std::string logged;
    };
    const history_case table[] = {
        {"an entry longer than a line",
         "#1700000000\necho short-one\n#1700000001\n" + std::string(20000, 'y') + "\n#1700000002\necho short-two\n",
         {"0 (", "): echo short-one", "1 (", "): echo short-two", "2 (", "): mxhistory"},
         {"yyyy"},
         "History file " + g.home(account) + "/.history: 1 entries longer than 16384 characters left out\n"},
        // the newest 50 the preference keeps, then the line typed
        {"more entries than kept", many, {"49 (", "): mxhistory", "): echo entry-79"}, {"50 (", "80 ("}, ""},
        {"larger than the bound", big, {"0 (", "): mxhistory"}, {"from-a-big-file", "1 ("},
         "History file " + g.home(account) + "/.history not read: " + std::to_string(big.size()) +
             " bytes, more than 1048576\n"},
    };
    for (const history_case &c : table) {
        SCOPED_TRACE(c.name);
        home_file(".history", c.content);
        rig::run("rm -f " + shell_quote(g.home(account) + "/krsh.log"));
        hand_over();
        auto s = start_ssh(100, 40);
        const uid_t uid = g.uid(account);
        rig::memory_cap cap([uid] { return rig::process_of(uid, "krsh"); }, 200u * 1024 * 1024);
        ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        s->keys({"F7"});
        ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for("[list:Mlist]#")) << s->capture();
        s->keys({"-l", "mxhistory"});
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for("): mxhistory")) << s->capture();
        const std::string screen = s->capture();
        for (const std::string &text : c.listed)
            EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
        for (const std::string &text : c.not_listed)
            EXPECT_EQ(screen.find(text), std::string::npos) << text << "\n" << screen;
        s->keys({"-l", "exit"});
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
        EXPECT_FALSE(cap.exceeded());
        const std::string log = g.log(account);
        EXPECT_NE(log.find(c.logged.empty() ? "New session started" : c.logged), std::string::npos) << log;
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("History file"), std::string::npos) << log;
        }
    }
}

}  // namespace
