// A server list of the size the gateway allows, in the real shell: more
// servers than the menu library can count (it keeps items and rows in a
// short), opened, scrolled, located, filtered and opened again in full.
#include "menu_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_items;
using menutest::menu_login;

class menu_scale : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        g.grant({"view"});
        add_group(1, "Big", "Forty thousand");
        g.sql("INSERT INTO kr_servers (id, name, servergroup_id, machineid, ssh_port, ssh_user, use_dns)"
              " SELECT seq, CONCAT('srv-', LPAD(seq, 5, '0')), 1, CONCAT('M-', seq), 22, 'u', 'N'"
              " FROM seq_1_to_40000;"
              "INSERT INTO kr_ips (server_id, ip, main)"
              " SELECT seq, CONCAT('10.', seq DIV 65536, '.', seq DIV 256 MOD 256, '.', seq MOD 256), 1"
              " FROM seq_1_to_40000");
    }
};

// The item marked current on the screen.
std::string current_item(const std::string &capture)
{
    for (const auto &l : menu_items(capture))
        if (l[0] == '*')
            return l.substr(1, l.find(' ') - 1);
    return "";
}

TEST_F(menu_scale, forty_thousand_servers_open_scroll_locate_filter_and_show_details)
{
    auto s = start_direct(100, 30, "C");
    ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [Big] (group) [Normal / ]", 120)) << s->capture();
    EXPECT_EQ(current_item(s->capture()), "srv-00001");
    // a page of 27 rows down: the first row of the new page is current
    s->keys({"NPage"});
    ASSERT_TRUE(s->wait_for("*srv-00028")) << s->capture();
    EXPECT_EQ(menu_items(s->capture()).front().substr(0, 10), "*srv-00028");

    // near the end of the list
    s->keys({"-l", "srv-39990"});
    ASSERT_TRUE(s->wait_for("SERVERS [Big] (group) [Normal / srv-39990]")) << s->capture();
    EXPECT_EQ(current_item(s->capture()), "srv-39990");
    s->keys({"Tab"});
    ASSERT_TRUE(s->wait_for(" Name                     : srv-39990")) << s->capture();
    s->keys({"x"});
    ASSERT_TRUE(menutest::wait_gone(*s, " Name                     : ")) << s->capture();

    // the name filter over the whole list
    s->keys({","});
    ASSERT_TRUE(s->wait_for("[Name / ]")) << s->capture();
    s->keys({"-l", "3999"});
    ASSERT_TRUE(s->wait_for("SERVERS [Big] (group) [Name / 3999]")) << s->capture();
    std::vector<std::string> names;
    for (const auto &l : menu_items(s->capture()))
        names.push_back(l.substr(1, l.find(' ', 1) - 1));
    EXPECT_EQ(names, (std::vector<std::string>{"srv-03999", "srv-13999", "srv-23999", "srv-33999", "srv-39990",
                                               "srv-39991", "srv-39992", "srv-39993", "srv-39994", "srv-39995",
                                               "srv-39996", "srv-39997", "srv-39998", "srv-39999"}))
        << s->capture();
    s->keys({"F4"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
}

}  // namespace
