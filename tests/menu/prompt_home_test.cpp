// The copy and parallel prompts read their lines with readline, inside the
// process that holds the gateway's secrets: they take no key map from the
// account's home (~/.inputrc and what it includes, which the account fills
// at will over sftp), while their history stays the account's file in its
// home, read at login and written with the account's rights.
#include "menu_support.h"
#include "menu_logout.h"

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

}  // namespace
