// Every action key of the menu reaches its action, in the kinds of menu
// where it acts, on the item it was pressed on, and the menu is back when
// the action is left. The actions are recognised by what they show first;
// their own behaviour is tested with them. Each case is a login of its own, so that
// no case depends on how another action is left.
#include "menu_support.h"
#include "menu_logout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_login;

const std::string group_menu = "GROUPS [Normal / ]";
const std::string list_menu = "MEXEC [Normal / ]";
const std::string list_servers = "SERVERS [Mlist] (mExec list) [Normal / ]";

// One way an action can show itself; `leave` (when known) are the keys
// that end it, after which the menu must be back.
struct sign {
    std::string shown;
    std::vector<std::vector<std::string>> leave;
};

struct action_case {
    const char *what;
    std::vector<std::string> path;  // from the group menu to the menu of the case
    std::string menu_line;          // that menu's status line
    std::vector<std::string> keys;
    std::vector<sign> signs;
};

class menu_actions : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        g.grant({"allow_mexec", "ssh_tunnel"});
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1);
        add_list(1, "Mlist", "One web", {1});
        // another character for the tunnel: '[' still opens it
        preference("key_create_tunnel", "{");
    }

    // Polls until one of the signs is on the screen.
    const sign *wait_sign(const rig::tmux_screen &s, const std::vector<sign> &signs)
    {
        for (int i = 0; i < 1200; ++i) {
            std::string screen = s.capture();
            for (const auto &sg : signs)
                if (screen.find(sg.shown) != std::string::npos)
                    return &sg;
            usleep(50000);
        }
        return nullptr;
    }

    void run_case(const action_case &c)
    {
        SCOPED_TRACE(c.what);
        hand_over();
        auto s = start_direct(100, 40, "C");
        ASSERT_TRUE(s->wait_for(group_menu)) << s->capture();
        for (const auto &k : c.path)
            s->keys({k});
        ASSERT_TRUE(s->wait_for(c.menu_line)) << s->capture();
        s->keys(c.keys);
        const sign *seen = wait_sign(*s, c.signs);
        ASSERT_NE(seen, nullptr) << s->capture();
        for (const auto &k : seen->leave)
            s->keys(k);
        ASSERT_TRUE(menutest::wait_gone(*s, seen->shown)) << s->capture();
        ASSERT_TRUE(s->wait_for(c.menu_line)) << s->capture();
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    }
};

TEST_F(menu_actions, each_key_enters_its_action_on_the_current_item)
{
    const std::vector<std::vector<std::string>> type_exit = {{"-l", "exit"}, {"Enter"}};
    const sign login_walk = {"Login to server (web-1)? [y/s/x]:", {{"x"}}};
    const sign tunnel = {"Input listening port on the gateway", {{"Escape"}}};
    const sign editor = {"Authorized SSH public key", {{"Escape"}}};
    const sign domain = {"Enter the domain name:", {{"Enter"}, {"x"}}};
    const std::vector<std::string> to_lists = {"F7"};
    const std::vector<std::string> to_servers = {"F7", "Tab"};
    const std::vector<action_case> cases = {
        {"F8 on a group: its servers one by one", {}, group_menu, {"F8"}, {login_walk}},
        {"'/' on a group likewise", {}, group_menu, {"/"}, {login_walk}},
        {"F2 in the group menu: the key editor", {}, group_menu, {"F2"}, {editor}},
        {"Enter on a list: the parallel shell", to_lists, list_menu, {"Enter"}, {{"[list:Mlist]#", type_exit}}},
        {"F9 on a list: copy to its servers",
         to_lists, list_menu, {"F9"}, {{"Secure copy to list: Mlist.", type_exit}}},
        {"'^' on a list: copy from its servers",
         to_lists, list_menu, {"^"}, {{"Secure copy from list: Mlist.", type_exit}}},
        {"F8 on a list: its servers one by one", to_lists, list_menu, {"F8"}, {login_walk}},
        {"'%' on a server: copy to it",
         to_servers, list_servers, {"%"}, {{"Secure copy to server: web-1.", type_exit}}},
        {"F9 on a server likewise",
         to_servers, list_servers, {"F9"}, {{"Secure copy to server: web-1.", type_exit}}},
        {"'^' on a server: copy from it",
         to_servers, list_servers, {"^"}, {{"Secure copy from server: web-1.", type_exit}}},
        {"'[' whatever the preference says: the tunnel", to_servers, list_servers, {"["}, {tunnel}},
        {"the preference's own tunnel key", to_servers, list_servers, {"{"}, {tunnel}},
        {"F11: locate by domain", to_servers, list_servers, {"F11"}, {domain}},
        {"']' likewise", to_servers, list_servers, {"]"}, {domain}},
        {"'#' in the server menu: the key editor", to_servers, list_servers, {"#"}, {editor}},
    };
    for (const auto &c : cases)
        run_case(c);
}

TEST_F(menu_actions, keys_outside_their_menu_or_right_do_nothing)
{
    // Without allow_mexec, Enter and the copy keys on a list do nothing,
    // and the domain key acts only in the server menu: the keys typed
    // after them still reach the menu's search.
    g.sql("DELETE FROM kr_usergroup_func_acls WHERE "
          "func_id=(SELECT id FROM kr_acl_functions WHERE name='allow_mexec')");
    auto s = start_direct(100, 40, "C");
    ASSERT_TRUE(s->wait_for(group_menu)) << s->capture();
    s->keys({"]"});
    s->keys({"-l", "W"});
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / W]")) << s->capture();
    s->keys({"F7"});
    ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();
    s->keys({"Enter", "F9", "^"});
    s->keys({"-l", "M"});
    ASSERT_TRUE(s->wait_for("MEXEC [Normal / M]")) << s->capture();
    EXPECT_EQ(s->capture().find("Mlist]#"), std::string::npos) << s->capture();
    EXPECT_EQ(s->capture().find("not available"), std::string::npos) << s->capture();
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
}

}  // namespace
