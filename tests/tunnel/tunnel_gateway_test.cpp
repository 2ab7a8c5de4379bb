// A tunnel opened from the menu of a real login through the gateway's
// sshd: who can reach its listening port.
#include "menu/menu_support.h"
#include "session/session_support.h"
#include "tunnel_support.h"

namespace {

class tunnel_through_gateway : public menutest::menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        if (HasFatalFailure())
            return;
        g.grant({"ssh_tunnel"});
        add_group(1, "Web", "");
        add_server(1, "web-1", 1);
    }
};

TEST_F(tunnel_through_gateway, only_the_address_the_user_came_in_on_leads_to_the_tunnel)
{
    tt::echo_service echo;
    int port = st::unclaimed_port();
    auto s = start_ssh();
    to_servers(*s);
    s->keys({"-l", "["});
    ASSERT_TRUE(s->wait_for("Input listening port on the gateway:")) << s->capture();
    s->keys({"-l", std::to_string(port)});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("Input forwarding port on the server:")) << s->capture();
    s->keys({"-l", std::to_string(echo.port())});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("Press any key to close the tunnel...")) << s->capture();
    {
        // the user's own client, through the address the login came in on
        tt::peer p(port);
        ASSERT_TRUE(p.connected()) << s->capture() << g.log(account);
        EXPECT_EQ(p.round_trip("through the gateway\n"), "through the gateway\n");
    }
    // 127.0.0.2 is the gateway as well, but not the address of this login
    EXPECT_TRUE(tt::port_refused(port, "127.0.0.2")) << "another gateway address reaches the tunnel";
    s->keys({"q"});
    ASSERT_TRUE(menutest::wait_gone(*s, "Press any key to close the tunnel...")) << s->capture();
    ASSERT_TRUE(s->wait_for("SERVERS [Web] (group)")) << s->capture();
    EXPECT_TRUE(tt::port_refused(port)) << "the tunnel still listens";
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();
    EXPECT_NE(g.log(account).find("Tunnel access from IP: 127.0.0.1 (127.0.0.1)"), std::string::npos)
        << g.log(account);
}

}  // namespace
