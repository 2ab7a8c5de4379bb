// The tunnel dialog on a real terminal (tmux): its fields, what cancels
// it, the error line, and a whole tunnel with a user name and password
// asked on the way.
#include "support/gateway.h"
#include "support/rig.h"
#include "support/targets.h"
#include "tunnel_support.h"

#include "session/session_support.h"

namespace {

std::string driver_path()
{
    std::string bin = KRSH_BINARY;
    return bin.substr(0, bin.rfind('/')) + "/tests/tunnel_dialog_driver";
}

class tunnel_dialog : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_RIG(); }

    // The dialog for a server on the rig's password-only sshd, or on the
    // daemon on `port`.
    void start(const std::vector<std::string> &args, int port = 0)
    {
        std::string cmd = "env ESCDELAY=25 TERM=xterm " + rig::shell_quote(driver_path()) + " --result " +
                          rig::shell_quote(tmp.file("result")) + " --log " + rig::shell_quote(tmp.file("krsh.log")) +
                          " --port " + std::to_string(port ? port : rig::target_int("TARGET_PW_PORT")) +
                          " --fingerprint " + rig::target("TARGET_HOSTKEY_SHA1");
        for (const auto &a : args)
            cmd += " " + rig::shell_quote(a);
        screen = std::make_unique<rig::tmux_screen>(cmd, 100, 30);
        ASSERT_TRUE(screen->wait_for("Input listening port on the gateway:")) << screen->capture();
    }

    // Types the two ports and, at its question, the targets' plain account
    // as the user name. false when the name was not asked for.
    bool enter_ports_and_user(int listen_port, int forward_port)
    {
        screen->keys({"-l", std::to_string(listen_port)});
        screen->keys({"Enter", "-l", std::to_string(forward_port)});
        screen->keys({"Enter"});
        if (!screen->wait_for("Username:"))
            return false;
        screen->keys({"-l", rig::target("TARGET_USER")});
        screen->keys({"Enter"});
        return true;
    }

    // The dialog has closed and the menu is back: a key ends the driver,
    // whose last act is the result file.
    void expect_closed()
    {
        ASSERT_TRUE(screen->wait_for("DIALOG CLOSED")) << screen->capture();
        EXPECT_EQ(screen->capture().find("SSH Tunnel"), std::string::npos) << "the dialog is still drawn";
        screen->keys({"x"});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rig::read_all(tmp.file("result")).find("password=") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(rig::read_all(tmp.file("result")).find("password="), std::string::npos) << "the driver did not end";
    }

    rig::temp_dir tmp;
    std::unique_ptr<rig::tmux_screen> screen;
};

TEST_F(tunnel_dialog, port_field_keeps_digits_only_and_del_takes_back_one)
{
    start({"--user", "krt_user"});
    // DEL on an empty field does nothing; letters are ignored
    screen->keys({"BSpace", "-l", "1a2"});
    screen->keys({"BSpace", "-l", "3"});
    ASSERT_TRUE(screen->wait_for("gateway: 13")) << screen->capture();
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Input forwarding port on the server:")) << screen->capture();
    // 8, DEL, 0 is port 0: the dialog says so and closes without a tunnel
    screen->keys({"-l", "8"});
    screen->keys({"BSpace", "-l", "0"});
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Invalid port: Port numbers go from 1 to 65535")) << screen->capture();
    screen->keys({"k"});
    expect_closed();
    EXPECT_EQ(rig::read_all(tmp.file("krsh.log")).find("Tunnel"), std::string::npos);
}

TEST_F(tunnel_dialog, a_port_that_is_no_number_is_refused_with_a_word)
{
    struct port_case {
        const char *name;
        std::vector<std::string> keys;  // typed into one of the two fields
        bool second_field;
    };
    const port_case cases[] = {
        {"letters in the listening port", {"-l", "http"}, false},
        {"nothing in the listening port", {}, false},
        {"letters in the forwarding port", {"-l", "ssh"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(tmp.file("result").c_str());
        start({"--user", "krt_user"});
        if (c.second_field) {
            screen->keys({"-l", "8022"});
            screen->keys({"Enter"});
            ASSERT_TRUE(screen->wait_for("Input forwarding port on the server:")) << screen->capture();
        }
        if (!c.keys.empty())
            screen->keys(c.keys);
        screen->keys({"Enter"});
        ASSERT_TRUE(screen->wait_for("Invalid port: Port numbers go from 1 to 65535")) << screen->capture();
        ASSERT_TRUE(screen->wait_for("Press any key to close this window...")) << screen->capture();
        screen->keys({"k"});
        expect_closed();
    }
}

TEST_F(tunnel_dialog, names_its_server_below_an_unbroken_border)
{
    start({"--user", "krt_user"});
    std::vector<std::string> lines;
    std::istringstream in(screen->capture());
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("SSH Tunnel"), std::string::npos) << "the title is drawn over the border:\n" << lines[0];
    EXPECT_NE(lines[1].find("SSH Tunnel"), std::string::npos) << screen->capture();
    EXPECT_NE(lines[1].find("tun-dialog"), std::string::npos) << "the server is not named:\n" << screen->capture();
    screen->keys({"Escape"});
    expect_closed();
}

TEST_F(tunnel_dialog, port_above_65535_is_refused)
{
    start({"--user", "krt_user"});
    // at most six digits are kept
    screen->keys({"-l", "1234567"});
    ASSERT_TRUE(screen->wait_for("gateway: 123456")) << screen->capture();
    EXPECT_EQ(screen->capture().find("1234567"), std::string::npos);
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Invalid port: Port numbers go from 1 to 65535")) << screen->capture();
    ASSERT_TRUE(screen->wait_for("Press any key to close this window..."));
    screen->keys({"k"});
    expect_closed();
}

TEST_F(tunnel_dialog, escape_cancels_and_an_empty_user_name_cancels)
{
    start({});
    screen->keys({"Escape"});
    expect_closed();

    unlink(tmp.file("result").c_str());
    start({});
    screen->keys({"-l", "8022"});
    screen->keys({"Enter", "-l", "22"});
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Username:")) << screen->capture();
    screen->keys({"Enter"});
    expect_closed();
}

TEST_F(tunnel_dialog, failure_shows_the_error_until_a_key)
{
    start({"--user", "krt_user", "--enable-ssh", "N"});
    screen->keys({"-l", "8022"});
    screen->keys({"Enter", "-l", "22"});
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Error establishing tunnel: SSH not enabled for the server")) << screen->capture();
    ASSERT_TRUE(screen->wait_for("Press any key to close this window..."));
    screen->keys({"k"});
    expect_closed();
}

TEST_F(tunnel_dialog, asks_user_and_password_then_forwards_until_a_key)
{
    int listen_port = st::unclaimed_port();
    tt::echo_service echo;
    start({});
    ASSERT_TRUE(enter_ports_and_user(listen_port, echo.port())) << screen->capture();
    // no stored password: the first attempt ends with the question
    ASSERT_TRUE(screen->wait_for("Password:")) << screen->capture();
    std::string pw = rig::target("TARGET_USER_PW");
    screen->keys({"-l", pw});
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Press any key to close the tunnel...")) << screen->capture();
    EXPECT_EQ(screen->capture().find(pw), std::string::npos) << "the password is shown on the screen";
    {
        tt::peer p(listen_port);
        ASSERT_TRUE(p.connected()) << screen->capture() << rig::read_all(tmp.file("krsh.log"));
        EXPECT_EQ(p.round_trip("through the dialog\n"), "through the dialog\n");
    }
    screen->keys({"q"});
    // the key that ended the tunnel also closed the window
    expect_closed();
    EXPECT_TRUE(tt::port_refused(listen_port));
    std::string result = rig::read_all(tmp.file("result"));
    EXPECT_NE(result.find("user=" + rig::target("TARGET_USER") + "\n"), std::string::npos) << result;
    EXPECT_NE(result.find("password=" + pw + "\n"), std::string::npos) << result;
}

// A typed user name is the user's own login on the server: the record's
// stored password and the gateway's key (both of which krt_user would
// take) are not offered for it; the dialog asks the password instead.
TEST_F(tunnel_dialog, a_typed_user_name_gets_only_a_typed_password)
{
    st::private_sshd sshd({}, tmp.file("sshd.log"));
    int listen_port = st::unclaimed_port();
    tt::echo_service echo;
    const std::string pw = rig::target("TARGET_USER_PW");
    start({"--password", pw}, sshd.port());
    ASSERT_TRUE(enter_ports_and_user(listen_port, echo.port())) << screen->capture();
    ASSERT_TRUE(screen->wait_for("Password:")) << screen->capture() << sshd.log();
    screen->keys({"-l", pw});
    screen->keys({"Enter"});
    ASSERT_TRUE(screen->wait_for("Press any key to close the tunnel...")) << screen->capture();
    {
        tt::peer p(listen_port);
        ASSERT_TRUE(p.connected()) << screen->capture() << rig::read_all(tmp.file("krsh.log"));
        EXPECT_EQ(p.round_trip("typed\n"), "typed\n");
    }
    screen->keys({"q"});
    expect_closed();
    EXPECT_EQ(sshd.methods(), std::vector<std::string>{"password"}) << sshd.log();
}

}  // namespace
