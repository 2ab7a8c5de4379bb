// The terminal type of a login (ssh sends the client's TERM) is looked up
// among the system's terminal descriptions only: an entry in the account's
// ~/.terminfo, which the account fills at will over sftp, never reaches the
// shell's curses, corrupted or not. Common terminals are known, and servers
// get the type whole; a type the system does not know, one on which the
// menu cannot be drawn, or none at all is told, with how to choose another,
// on the screen and in krsh.log. Either way the login ends on record.
#include "menu_support.h"
#include "menu_logout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using menutest::menu_login;
using rig::shell_quote;

struct terminal_case {
    const char *name;
    std::string term;  // "" : none is sent
    // A description compiled into ~/.terminfo under this name ("" : none):
    // xterm-256color's, its string count (byte 8 of the header) raised by
    // thirteen, which makes libtinfo read past its buffers.
    std::string home_entry;
    std::string refusal;  // what the screen says, "" when the menu shows
    std::string logged;   // krsh.log's line of a refusal
    bool on_server = false;  // a server's shell is asked for the type it got
};

class terminal_type : public menu_login {
protected:
    void put_corrupted_entry(const std::string &name)
    {
        const std::string home = g.home(account);
        rig::temp_dir tmp;
        const std::string source = tmp.file("entry.src");
        std::string out;
        ASSERT_EQ(rig::run("infocmp -x xterm-256color | sed 's/^xterm-256color|/" + name + "|/' > " +
                               shell_quote(source) + " && tic -x -o " + shell_quote(home + "/.terminfo") + " " +
                               shell_quote(source),
                           &out, true),
                  0)
            << out;
        const std::string file = home + "/.terminfo/" + name.substr(0, 1) + "/" + name;
        std::string entry = rig::read_all(file);
        ASSERT_GT(entry.size(), 12u) << file;
        entry[8] = static_cast<char>(static_cast<unsigned char>(entry[8]) + 13);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << entry;
        rig::run("chown -R " + account + ": " + shell_quote(home + "/.terminfo"));
    }

    std::string ssh_with_term(const std::string &term) const
    {
        return "env TERM=" + shell_quote(term) + " ssh " + g.client_options() + " -tt -p " + std::to_string(g.port()) +
               " " + account + "@127.0.0.1";
    }
};

TEST_F(terminal_type, only_the_system_descriptions_are_used_and_an_unknown_type_is_named)
{
    const std::string hint = "TERM=xterm-256color ssh";
    auto unknown = [](const std::string &type) { return "Unknown terminal type \"" + type + "\"."; };
    auto unknown_logged = [](const std::string &type) {
        return "No usable terminal: unknown terminal type \"" + type + "\"\n";
    };
    const std::vector<terminal_case> cases = {
        {"kitty", "xterm-kitty", "", "", ""},
        {"alacritty", "alacritty", "", "", ""},
        {"foot", "foot", "", "", ""},
        // longer than 19 characters: the server gets it whole
        {"urxvt", "rxvt-unicode-256color", "", "", "", true},
        {"the longest type of the system's descriptions", "screen.konsole-256color", "", "", "", true},
        {"a corrupted entry in the home under a type the system knows", "xterm-256color", "xterm-256color", "", ""},
        {"a corrupted entry in the home under a name of its own", "krsh-corrupt", "krsh-corrupt",
         unknown("krsh-corrupt"), unknown_logged("krsh-corrupt")},
        {"a type nobody knows", "no-such-terminal", "", unknown("no-such-terminal"),
         unknown_logged("no-such-terminal")},
        // known, but the menu cannot be drawn on it
        {"a type that cannot move the cursor", "dumb", "", "Terminal type \"dumb\" cannot move the cursor.",
         "No usable terminal: terminal type \"dumb\" cannot move the cursor\n"},
        {"no type at all", "", "", "No terminal type was sent.", "No usable terminal: no terminal type was sent\n"},
    };
    add_group(1, "Web", "Web front ends");
    add_server(1, "web-1", 1);
    preference("terminal_emulation", "auto");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::run("rm -rf " + shell_quote(g.home(account) + "/.terminfo"));
        if (!c.home_entry.empty())
            put_corrupted_entry(c.home_entry);
        g.sql("DELETE FROM kr_gwactivity_logs; DELETE FROM kr_authlogs");
        hand_over();
        rig::tmux_screen s(ssh_with_term(c.term), 100, 30);
        if (c.refusal.empty()) {
            ASSERT_TRUE(s.wait_for("GROUPS [Normal / ]")) << s.capture() << g.log(account);
            if (c.on_server) {
                to_servers(s);
                s.keys({"Enter"});
                ASSERT_TRUE(s.wait_for(rig::target("TARGET_USER_PROMPT"))) << s.capture();
                s.keys({"-l", "echo \"term=[$TERM]\""});
                s.keys({"Enter"});
                EXPECT_TRUE(s.wait_for("term=[" + c.term + "]")) << s.capture();
                s.keys({"-l", "exit"});
                s.keys({"Enter"});
                ASSERT_TRUE(s.wait_for("SERVERS [Web] (group) [Normal / ]")) << s.capture();
            }
            s.keys({"!"});
            EXPECT_TRUE(menutest::wait_logout(g)) << s.capture();
            // the logout's authlogs row comes after the session row's status
            EXPECT_EQ(s.wait_exit(), 0) << s.capture();
            EXPECT_EQ(g.rows("SELECT type, status FROM kr_authlogs ORDER BY id DESC LIMIT 1"),
                      std::vector<std::string>{"logout\tsuccess"});
            continue;
        }
        EXPECT_EQ(s.wait_exit(), 1) << s.capture();
        const std::string shown = s.capture();
        EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
        EXPECT_NE(shown.find(hint), std::string::npos) << shown;
        EXPECT_NE(g.log(account).find(c.logged), std::string::npos) << g.log(account);
        EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "FAIL: No terminal");
        EXPECT_EQ(g.rows("SELECT type, status, reason FROM kr_authlogs ORDER BY id"),
                  (std::vector<std::string>{"login\tfail\tNo terminal"}));
    }
}

}  // namespace
