// Locating a server by a domain it hosts, through the real shell. Only
// names that resolve without the network are used: "localhost", numeric
// addresses, and a malformed name that the resolver refuses before it
// would ask any name server.
#include "menu_support.h"
#include "menu_logout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_login;

constexpr const char *server_menu = "SERVERS [Web] (group) [Normal / ]";

class locate_domain : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1);  // at 127.0.0.1
        add_server(2, "twin-a", 1, "", "127.0.0.2");
        add_server(3, "twin-b", 1, "", "127.0.0.2");
        // a group the user's group has no right to
        g.sql("INSERT INTO kr_servergroups (id, name) VALUES (9, 'Hidden')");
        add_server(4, "hidden-1", 9, "", "127.0.0.3");
    }

    std::unique_ptr<rig::tmux_screen> to_servers()
    {
        auto s = start_direct(100, 30, "C");
        EXPECT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        s->keys({"-l", "We"});
        s->keys({"Enter"});
        EXPECT_TRUE(s->wait_for(server_menu)) << s->capture();
        return s;
    }

    void ask(rig::tmux_screen &s, const std::string &domain)
    {
        s.keys({"]"});
        ASSERT_TRUE(s.wait_for(" Enter the domain name:")) << s.capture();
        if (!domain.empty())
            s.keys({"-l", domain});
        s.keys({"Enter"});
    }

    void back_to_menu(rig::tmux_screen &s)
    {
        ASSERT_TRUE(s.wait_for("Press any key to continue...")) << s.capture();
        s.keys({"x"});
        ASSERT_TRUE(menutest::wait_gone(s, "Press any key to continue...")) << s.capture();
        ASSERT_TRUE(s.wait_for(server_menu)) << s.capture();
    }
};

TEST_F(locate_domain, names_that_lead_nowhere_say_why_and_return_to_the_menu)
{
    struct miss_case {
        const char *what;
        std::string domain;
        std::vector<std::string> shown;
    };
    const std::vector<miss_case> cases = {
        {"nothing typed", "", {"No domain entered."}},
        {"name that cannot resolve", "bad..name", {"Cannot resolve domain", "Domain was: bad..name"}},
        {"two servers share the address",
         "127.0.0.2",
         {"Cannot find server having IP: 127.0.0.2", "Domain was: 127.0.0.2 [points to IP (127.0.0.2)]"}},
        {"a server outside the user's rights",
         "127.0.0.3",
         {"Cannot find server having IP: 127.0.0.3", "Domain was: 127.0.0.3 [points to IP (127.0.0.3)]"}},
        {"no server at all",
         "127.0.0.4",
         {"Cannot find server having IP: 127.0.0.4", "Domain was: 127.0.0.4 [points to IP (127.0.0.4)]"}},
    };
    auto s = to_servers();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ask(*s, c.domain);
        for (const auto &text : c.shown)
            ASSERT_TRUE(s->wait_for(text)) << s->capture();
        back_to_menu(*s);
    }
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_serveractivity_logs"), "0");
}

TEST_F(locate_domain, a_failed_ssh_user_mapping_names_the_server_and_logs_in_to_nothing)
{
    user_columns("`ssh_user_id`=8");  // no such SSH user
    hand_over();
    auto s = to_servers();
    ask(*s, "localhost");
    ASSERT_TRUE(s->wait_for("SSH user mapping failed")) << s->capture();
    ASSERT_TRUE(s->wait_for("Domain was: localhost [points to IP (127.0.0.1) in server (web-1)]")) << s->capture();
    back_to_menu(*s);
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_serveractivity_logs"), "0");
}

TEST_F(locate_domain, a_found_server_is_logged_in_to_and_its_time_counts_as_remote)
{
    struct hit_case {
        std::string domain;
        std::string in_session;
    };
    const std::vector<hit_case> cases = {
        {"127.0.0.1", "sleep 2; exit"},
        {"localhost", "exit"},
    };
    auto s = to_servers();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.domain);
        ask(*s, c.domain);
        ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
        s->keys({"-l", c.in_session});
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for("Domain was: " + c.domain + " [points to IP (127.0.0.1) in server (web-1)]"))
            << s->capture();
        back_to_menu(*s);
    }
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();

    EXPECT_EQ(g.rows("SELECT CONCAT(server_id, '|', type, '|', status) FROM kr_serveractivity_logs ORDER BY id"),
              (std::vector<std::string>{"1|SHELL|SUCCESS: done", "1|SHELL|SUCCESS: done"}));
    // the session's two seconds at least are remote time, none of it idle
    EXPECT_EQ(g.value("SELECT remote_time >= 2 FROM kr_gwactivity_logs"), "1");
    EXPECT_EQ(g.value("SELECT idle_time FROM kr_gwactivity_logs"), "0");
}

}  // namespace
