// The menu as a user sees it: the real shell on a tmux screen, signed in
// through the web panel's hand-off, against the gateway's database and the
// target daemons.
#include "menu_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_items;
using menutest::menu_login;
using menutest::screen_lines;

const std::string locate_line = "Start typing string to locate. ESC: Clear search, F1/+: Help, F4/!: Exit.";
const std::string search_line = "Start typing string to search. ESC: Clear search, F1/+: Help, F4/!: Exit.";

bool has_line(const std::string &capture, const std::string &line)
{
    for (const auto &l : screen_lines(capture))
        if (l == line)
            return true;
    return false;
}

// Item names only: the first word after the mark column.
std::vector<std::string> item_names(const std::string &capture)
{
    std::vector<std::string> names;
    for (const auto &l : menu_items(capture)) {
        std::string rest = l.substr(1);
        names.push_back(rest.substr(0, rest.find(' ')));
    }
    return names;
}

class menu_screens : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        add_group(1, "Web", "Web front ends");
        add_group(2, "Lab", "Test machines");
        add_server(1, "web-1", 1, "`description`='First web', `machineid`='M-101'");
        add_server(2, "web-2", 1, "`machineid`='M-102'");
        add_server(3, "lab-1", 2, "`description`='Scratch'");
        g.sql("INSERT INTO kr_ips (server_id, ip, main) VALUES (1, '10.9.8.7', 0)");
        add_list(1, "Both webs", "Web pair", {1, 2});
    }

    // The server menu of "All servers".
    std::unique_ptr<rig::tmux_screen> all_servers()
    {
        auto s = start_direct();
        EXPECT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        s->keys({"-l", "All"});
        s->keys({"Enter"});
        EXPECT_TRUE(s->wait_for("SERVERS [All servers] (group) [Normal / ]")) << s->capture();
        return s;
    }
};

TEST_F(menu_screens, group_menu_then_server_menu_with_their_status_lines)
{
    auto s = start_direct();
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    std::string c = s->capture();
    EXPECT_EQ(menu_items(c), (std::vector<std::string>{"*Lab         Test machines", " Web         Web front ends",
                                                       " All servers List of all accessible servers"}));
    EXPECT_TRUE(has_line(c, locate_line)) << c;
    // the two status lines are the last two rows
    auto lines = screen_lines(c);
    EXPECT_EQ(lines[28], "GROUPS [Normal / ]");
    EXPECT_EQ(lines[29], locate_line);

    s->keys({"Down", "Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [Web] (group) [Normal / ]")) << s->capture();
    c = s->capture();
    // without the view_ip right the labels leave the address out
    EXPECT_EQ(menu_items(c), (std::vector<std::string>{"*web-1  (Web) First web", " web-2  (Web)"}));

    // the previous-menu key goes back
    s->keys({"\\"});
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    s->keys({"-l", "All"});
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / All]")) << s->capture();
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [All servers] (group) [Normal / ]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"lab-1", "web-1", "web-2"}));
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

TEST_F(menu_screens, combined_group_menu_and_mexec_menu_choose_lists_by_their_kind)
{
    g.setting("mexeclist_group_menu", "Y");
    auto s = start_direct();
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"Both", "Lab", "Web", "All"}));

    // Enter on the list shows the list's servers, not the first group's
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [Both webs] (mExec list) [Normal / ]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"web-1", "web-2"}));

    // the mExec menu: TAB on a list and on a group shows their servers
    s->keys({"*"});
    ASSERT_TRUE(s->wait_for("MEXEC [Normal / ]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"Both", "Lab", "Web", "All"}));
    s->keys({"Tab"});
    ASSERT_TRUE(s->wait_for("SERVERS [Both webs] (mExec list) [Normal / ]")) << s->capture();
    s->keys({"*"});
    ASSERT_TRUE(s->wait_for("MEXEC [Normal / ]")) << s->capture();
    s->keys({"Down", "Tab"});
    ASSERT_TRUE(s->wait_for("SERVERS [Lab] (group) [Normal / ]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"lab-1"}));
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(menu_screens, filter_modes_find_hits_show_no_match_and_esc_alternates)
{
    g.grant({"view_ip"});
    auto s = start_direct();
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    s->keys({"-l", "All"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [All servers] (group) [Normal / ]")) << s->capture();

    struct step {
        std::vector<std::string> keys;
        std::string status;
        std::vector<std::string> names;
    };
    const std::vector<step> steps = {
        {{","}, "SERVERS [All servers] (group) [Name / ]", {"lab-1", "web-1", "web-2"}},
        {{"-l", "WEB"}, "SERVERS [All servers] (group) [Name / WEB]", {"web-1", "web-2"}},
        {{"-l", "x"}, "SERVERS [All servers] (group) [Name / WEBx]", {"No"}},
        {{"BSpace"}, "SERVERS [All servers] (group) [Name / WEB]", {"web-1", "web-2"}},
        // the address mode also searches a server's other addresses
        {{","}, "SERVERS [All servers] (group) [IP / ]", {"lab-1", "web-1", "web-2"}},
        {{"-l", "10.9"}, "SERVERS [All servers] (group) [IP / 10.9]", {"web-1"}},
        {{","}, "SERVERS [All servers] (group) [Machine ID / ]", {"web-1", "web-2"}},
        {{"-l", "m-102"}, "SERVERS [All servers] (group) [Machine ID / m-102]", {"web-2"}},
        // the mode key ends with the ESC action, which alternates too: this
        // time a rebuild
        {{","}, "SERVERS [All servers] (group) [Description / ]", {"lab-1", "web-1", "web-2"}},
        {{"-l", "zz"}, "SERVERS [All servers] (group) [Description / zz]", {"No"}},
        // first ESC: the empty text, which leaves out a server without description
        {{"Escape"}, "SERVERS [All servers] (group) [Description / ]", {"lab-1", "web-1"}},
        // second ESC: rebuilt from the database
        {{"-l", "s"}, "SERVERS [All servers] (group) [Description / s]", {"lab-1", "web-1"}},
        {{"Escape"}, "SERVERS [All servers] (group) [Description / ]", {"lab-1", "web-1", "web-2"}},
        // third ESC filters again
        {{"-l", "q"}, "SERVERS [All servers] (group) [Description / q]", {"No"}},
        {{"Escape"}, "SERVERS [All servers] (group) [Description / ]", {"lab-1", "web-1"}},
        // the normal mode locates instead of filtering
        {{","}, "SERVERS [All servers] (group) [Normal / ]", {"lab-1", "web-1"}},
        {{"-l", "web-2"}, "SERVERS [All servers] (group) [Normal / web-]", {"lab-1", "web-1"}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.status);
        s->keys(st.keys);
        ASSERT_TRUE(s->wait_for(st.status)) << s->capture();
        EXPECT_EQ(item_names(s->capture()), st.names) << s->capture();
    }
    // a text that matches nothing is not taken in the normal mode
    s->keys({"-l", "q"});
    s->keys({"F10"});
    ASSERT_TRUE(s->wait_for("[Name / ]")) << s->capture();
    s->keys({"F10"});
    ASSERT_TRUE(s->wait_for("[IP / ]")) << s->capture();
    s->keys({"F4"});
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(menu_screens, normal_mode_locates_and_arrow_keys_clear_the_search)
{
    auto s = start_direct();
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    s->keys({"-l", "we"});
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / we]")) << s->capture();
    EXPECT_EQ(menu_items(s->capture())[1], "*Web         Web front ends");
    // a character that matches nothing is not added
    s->keys({"-l", "q"});
    s->keys({"BSpace"});
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / w]")) << s->capture();
    s->keys({"Down"});
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    EXPECT_EQ(menu_items(s->capture())[2], "*All servers List of all accessible servers");
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST_F(menu_screens, hot_keys_come_from_the_preferences)
{
    preference("key_refresh", "r");
    preference("key_exit", "q");
    preference("default_menu_mode", "S");
    auto s = start_direct();
    ASSERT_TRUE(s->wait_for("GROUPS [Name / ]")) << s->capture();
    EXPECT_TRUE(has_line(s->capture(), "Start typing string to search. ESC: Clear search, F1/+: Help, F4/q: Exit."))
        << s->capture();
    // the old refresh and exit characters are typed like any other
    s->keys({"-l", "=!"});
    ASSERT_TRUE(s->wait_for("GROUPS [Name / =!]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"No"}));
    // the mode key is no text either: it steps to the next mode, here
    // machine ids, which no group has
    s->keys({","});
    ASSERT_TRUE(s->wait_for("GROUPS [Machine ID / ]")) << s->capture();
    EXPECT_EQ(item_names(s->capture()), (std::vector<std::string>{"No"}));
    // the new refresh key rebuilds the menu from the database
    add_group(3, "Extra", "Added later");
    s->keys({"r"});
    ASSERT_TRUE(s->wait_for("Extra")) << s->capture();
    s->keys({"q"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

TEST_F(menu_screens, a_new_terminal_size_lays_the_menu_out_again_at_the_next_key)
{
    const std::string status = "SERVERS [All servers] (group) [Normal / ]";
    struct resize_step {
        int cols;
        int rows;
        std::string key;
        std::vector<std::string> screen;  // every row, trailing blanks left out
    };
    const std::vector<resize_step> steps = {
        {80, 6, "Down", {" lab-1  (Lab) Scratch", "*web-1  (Web) First web", " web-2  (Web)", "", status, locate_line}},
        // fewer rows than servers: the window follows the current item
        {100, 5, "Down", {" web-1  (Web) First web", "*web-2  (Web)", "", status, locate_line}},
        {90, 8, "Up",
         {" lab-1  (Lab) Scratch", "*web-1  (Web) First web", " web-2  (Web)", "", "", "", status, locate_line}},
    };
    auto s = all_servers();
    for (const auto &st : steps) {
        SCOPED_TRACE(std::to_string(st.cols) + "x" + std::to_string(st.rows));
        s->resize(st.cols, st.rows);
        s->keys({st.key});
        bool laid_out = false;
        for (int i = 0; i < 200 && !laid_out; ++i) {
            auto lines = screen_lines(s->capture());
            lines.resize(static_cast<size_t>(st.rows));
            laid_out = lines == st.screen;
            if (!laid_out)
                usleep(50000);
        }
        EXPECT_TRUE(laid_out) << s->capture();
    }
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

TEST_F(menu_screens, search_text_takes_characters_beyond_ascii)
{
    // "zürich-1", "zürich-2", "zug-1"; the client is told the bytes are UTF-8
    g.sql("INSERT INTO kr_servers (id, name, servergroup_id, ssh_port, ssh_user, use_dns) VALUES "
          "(4, CONVERT(0x7AC3BC726963682D31 USING utf8mb4), 2, 22, 'u', 'N'),"
          "(5, CONVERT(0x7AC3BC726963682D32 USING utf8mb4), 1, 22, 'u', 'N'),"
          "(6, 'zug-1', 2, 22, 'u', 'N');"
          "INSERT INTO kr_ips (server_id, ip, main) VALUES (4, '10.0.0.4', 1), (5, '10.0.0.5', 1), (6, '10.0.0.6', 1)");
    const std::string zu = "z\xc3\xbc";
    struct search_step {
        std::vector<std::string> keys;
        std::string status;
        std::vector<std::string> names;  // the items, or the current item in the normal mode
    };
    const std::vector<search_step> steps = {
        // the normal mode locates by the whole text, the current item marked
        {{"-l", zu}, "SERVERS [All servers] (group) [Normal / " + zu + "]", {"*" + zu + "rich-1"}},
        {{"Escape"}, "SERVERS [All servers] (group) [Normal / ]", {"*" + zu + "rich-1"}},
        // the name filter compares characters, not their first byte
        {{","}, "SERVERS [All servers] (group) [Name / ]", {}},
        {{"-l", zu}, "SERVERS [All servers] (group) [Name / " + zu + "]", {zu + "rich-1", zu + "rich-2"}},
        // backspace takes the whole character back
        {{"BSpace"}, "SERVERS [All servers] (group) [Name / z]", {"zug-1", zu + "rich-1", zu + "rich-2"}},
        {{"-l", "\xc3\xbcR"}, "SERVERS [All servers] (group) [Name / " + zu + "R]", {zu + "rich-1", zu + "rich-2"}},
    };
    auto s = all_servers();
    for (const auto &st : steps) {
        SCOPED_TRACE(st.status);
        s->keys(st.keys);
        ASSERT_TRUE(s->wait_for(st.status)) << s->capture();
        if (st.names.empty())
            continue;
        std::vector<std::string> names;
        for (const auto &l : menu_items(s->capture())) {
            std::string name = l.substr(0, l.find(' ', 1));
            if (st.names.size() == 1 ? name[0] == '*' : true)
                names.push_back(st.names.size() == 1 ? name : name.substr(1));
        }
        EXPECT_EQ(names, st.names) << s->capture();
    }
    s->keys({"F4"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

}  // namespace
