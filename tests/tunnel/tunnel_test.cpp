// open_ssh_tunnel against the target sshd instances of the rig, with an
// echo service on 127.0.0.1 as the forwarded port: the run happens in a
// child whose terminal is a pty, so a key on it ends the tunnel.
#include "session/session_support.h"
#include "tunnel_support.h"

#include "config/secrets.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "tunnel/tunnel.h"

#include <dirent.h>
#include <termios.h>

namespace {

::testing::Environment *const library_env = ::testing::AddGlobalTestEnvironment(new st::library_environment);

int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

bool all_zero(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != '\0')
            return false;
    return true;
}

// The tunnel as the dialog runs it, on a terminal in cbreak mode; prints
// the result, the key left unread, the descriptors not released and
// whether the key material was wiped.
int tunnel_child(server_record &s, int listen_port, int forward_port, const std::string &ip,
                 const std::string &gateway_ip, const settings_record &settings)
{
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(0, TCSANOW, &t);
    }
    site_settings = settings;
    set_field(client_ip, ip);
    set_field(server_ip, gateway_ip);
    int before = open_descriptors();
    char error[TUNNEL_ERROR_SIZE];
    int rc = open_ssh_tunnel(s, listen_port, forward_port, error);
    int after = open_descriptors();
    char left = '-';
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    if (read(0, &left, 1) != 1)
        left = '-';
    bool wiped = all_zero(s.ssh_key, sizeof s.ssh_key) && all_zero(s.passphrase, sizeof s.passphrase);
    printf("\r\nRESULT %d LEFT %c LEAKED %d WIPED %d ERROR [%s]\r\n", rc, left, after - before, wiped ? 1 : 0, error);
    return 0;
}

struct outcome {
    int code = -999;
    char left = '?';
    int leaked = -1;
    int wiped = -1;
    std::string error;
};

class tunnel_test : public st::engine_fixture {
protected:
    void SetUp() override
    {
        st::engine_fixture::SetUp();
        if (IsSkipped())
            return;
        settings.tunnel_allow_all = 'N';
        listen_port = st::unclaimed_port();
    }

    // A server of the rig whose host key is known unless told otherwise.
    std::unique_ptr<server_record> target(const char *port_key, const char *user_key, const std::string &password = "",
                                          bool known = true)
    {
        auto s = st::make_server(7, "tun-target", rig::target_int(port_key), rig::target(user_key), password);
        if (known)
            set_field(s->fingerprint, rig::target("TARGET_HOSTKEY_SHA1"));
        return s;
    }

    // ip: the user's client address; gateway_ip: the gateway address the
    // user's SSH connection came in on
    void start(server_record &s, int forward_port, const std::string &ip = "127.0.0.1",
               const std::string &gateway_ip = "127.0.0.1")
    {
        child = std::make_unique<st::pty_child>();
        int lp = listen_port;
        settings_record st = settings;
        child->start([&s, lp, forward_port, ip, gateway_ip,
                      st] { return tunnel_child(s, lp, forward_port, ip, gateway_ip, st); },
                     tmp.file("krsh.log"));
    }

    void press_key(char k) { child->send(std::string(1, k)); }

    outcome finish()
    {
        outcome o;
        EXPECT_EQ(child->wait_exit(90), 0) << shown();
        std::smatch m;
        std::string out = shown();
        if (std::regex_search(out, m, std::regex("RESULT (-?\\d+) LEFT (.) LEAKED (-?\\d+) WIPED (\\d) ERROR \\[(.*)\\]"))) {
            o.code = std::stoi(m[1]);
            o.left = m[2].str()[0];
            o.leaked = std::stoi(m[3]);
            o.wiped = std::stoi(m[4]);
            o.error = m[5];
        } else {
            ADD_FAILURE() << "no result line in: " << out;
        }
        return o;
    }

    // Ends a listening tunnel with a key and checks that it let go of
    // everything.
    outcome end_with_key()
    {
        press_key('q');
        outcome o = finish();
        EXPECT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.left, 'q') << "the key that ends the tunnel stays for the dialog";
        EXPECT_EQ(o.leaked, 0);
        EXPECT_TRUE(tt::port_refused(listen_port)) << "the listening port is still open";
        return o;
    }

    int listen_port = 0;
};

struct method_case {
    const char *name;
    const char *port_key;
    const char *user_key;
    const char *password_key;  // targets.env key of the stored password, "" none
    bool stored_key;
};

// names the case in test output instead of its bytes
void PrintTo(const method_case &c, std::ostream *os)
{
    *os << c.name;
}

class tunnel_login : public tunnel_test, public ::testing::WithParamInterface<method_case> {};

TEST_P(tunnel_login, carries_data_both_ways_and_ends_on_a_key)
{
    const method_case &c = GetParam();
    auto s = target(c.port_key, c.user_key, *c.password_key ? rig::target(c.password_key) : "");
    if (c.stored_key) {
        set_field(s->ssh_key, st::key_text(rig::target("TARGET_STORED_KEY")));
        set_field(s->passphrase, rig::target("TARGET_STORED_KEY_PASSPHRASE"));
    }
    tt::echo_service echo;
    start(*s, echo.port());
    {
        tt::peer p(listen_port);
        ASSERT_TRUE(p.connected()) << shown() << error_log();
        EXPECT_EQ(p.round_trip("ping\n"), "ping\n");
        // more than the channel's window and many reads and writes
        std::string big = tt::payload(3 * 1024 * 1024 + 17);
        EXPECT_TRUE(p.round_trip(big) == big) << "the large payload came back changed";
    }
    outcome o = end_with_key();
    EXPECT_EQ(o.wiped, 1) << "key and pass phrase stay in memory";
    EXPECT_NE(error_log().find("Tunnel access from IP: 127.0.0.1 (127.0.0.1)"), std::string::npos) << error_log();
}

INSTANTIATE_TEST_SUITE_P(
    methods, tunnel_login,
    ::testing::Values(method_case{"gateway_key", "TARGET_PK_PORT", "TARGET_USER", "", false},
                      method_case{"stored_key_with_passphrase", "TARGET_PK_PORT", "TARGET_USER", "", true},
                      method_case{"password", "TARGET_PW_PORT", "TARGET_USER", "TARGET_USER_PW", false},
                      method_case{"keyboard_interactive", "TARGET_KBD_PORT", "TARGET_USER", "TARGET_USER_PW", false}),
    [](const ::testing::TestParamInfo<method_case> &i) { return std::string(i.param.name); });

struct address_case {
    const char *name;
    const char *client_ip;
    char allow_all;
    bool served;
};

// names the case in test output instead of its bytes
void PrintTo(const address_case &c, std::ostream *os)
{
    *os << c.name;
}

class tunnel_peer_address : public tunnel_test, public ::testing::WithParamInterface<address_case> {};

TEST_P(tunnel_peer_address, serves_only_the_users_own_address_unless_all_are_allowed)
{
    const address_case &c = GetParam();
    settings.tunnel_allow_all = c.allow_all;
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    tt::echo_service echo;
    start(*s, echo.port(), c.client_ip);
    // twice: a refused peer leaves the tunnel listening
    for (int i = 0; i < 2; ++i) {
        tt::peer p(listen_port);
        ASSERT_TRUE(p.connected()) << shown() << error_log();
        if (c.served)
            EXPECT_EQ(p.round_trip("hello\n"), "hello\n");
        else
            EXPECT_EQ(p.until_closed(), "");
    }
    end_with_key();
    std::string line = std::string(c.served ? "Tunnel access from IP: 127.0.0.1 (" : "Tunnel access from unauthorized IP: 127.0.0.1 (") +
                       c.client_ip + ")";
    EXPECT_NE(error_log().find(line), std::string::npos) << error_log();
    EXPECT_EQ(echo.connections(), c.served ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    addresses, tunnel_peer_address,
    ::testing::Values(address_case{"own_address", "127.0.0.1", 'N', true},
                      address_case{"other_address", "127.0.0.9", 'N', false},
                      address_case{"unknown_address", "NA", 'N', false},
                      address_case{"unknown_address_but_all_allowed", "NA", 'Y', true},
                      address_case{"longer_address_with_same_start", "127.0.0.10", 'N', false}),
    [](const ::testing::TestParamInfo<address_case> &i) { return std::string(i.param.name); });

TEST_F(tunnel_test, serves_a_waiting_peer_once_the_first_has_ended)
{
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    tt::echo_service echo;
    start(*s, echo.port());
    auto first = std::make_unique<tt::peer>(listen_port);
    ASSERT_TRUE(first->connected()) << shown() << error_log();
    EXPECT_EQ(first->round_trip("first\n"), "first\n");
    tt::peer second(listen_port);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(second.send_text("second\n"));
    // the second waits in the backlog until the first ends
    first.reset();
    EXPECT_EQ(second.receive(7), "second\n");
    EXPECT_EQ(second.round_trip("again\n"), "again\n");
    EXPECT_EQ(echo.connections(), 2);
    end_with_key();
}

TEST_F(tunnel_test, server_closing_the_forwarded_connection_ends_only_that_peer)
{
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    tt::echo_service echo;
    start(*s, echo.port());
    {
        tt::peer p(listen_port);
        ASSERT_TRUE(p.connected()) << shown() << error_log();
        EXPECT_EQ(p.round_trip("one\n"), "one\n");
        ASSERT_TRUE(p.send_text("BYE\n"));
        EXPECT_EQ(p.until_closed(), "") << "the peer's connection stays open after the server closed";
    }
    tt::peer next(listen_port);
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(next.round_trip("two\n"), "two\n");
    next.end();
    end_with_key();
}

// Reads each connection to its end, then answers with the count of bytes
// it got and closes: a service that speaks only after its client is done.
class answer_after_end_service {
public:
    int port() const { return process_.port(); }

private:
    [[noreturn]] static void accept_loop(int fd)
    {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            size_t got = 0;
            char buf[65536];
            for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;)
                got += static_cast<size_t>(n);
            std::string answer = "received " + std::to_string(got) + " bytes\n";
            send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    tt::service_process process_{accept_loop};
};

// A connection to port of the address, retried while nothing listens
// there yet (a bound on a hang, not a speed requirement); -1 when none
// came about.
int connect_to(const char *address, int port, int limit_seconds = 30)
{
    sockaddr_in a = tt::loopback(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    for (int i = 0; i < limit_seconds * 20; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        usleep(50000);
    }
    return -1;
}

// Sends `data` through the tunnel, ends its own sending, and returns what
// comes back before the tunnel closes the connection.
std::string ask_and_end_input(int port, const std::string &data, const char *address = "127.0.0.1")
{
    int fd = connect_to(address, port);
    if (fd < 0)
        return "<no connection>";
    timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
}

TEST_F(tunnel_test, a_service_that_answers_after_the_end_of_input_is_heard)
{
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    answer_after_end_service service;
    start(*s, service.port());
    EXPECT_EQ(ask_and_end_input(listen_port, tt::payload(100000)), "received 100000 bytes\n")
        << shown() << error_log();
    end_with_key();
}

// Where the tunnel listens follows who may use it: with only the user's own
// client allowed, the gateway address the user came in on alone; once the
// site has opened tunnels to every address, all addresses of the gateway.
TEST_F(tunnel_test, listens_where_the_site_lets_peers_come_from)
{
    struct listen_case {
        const char *what;
        char allow_all;
        const char *gateway_ip;  // the gateway address the user came in on
        std::set<std::string> listening;
    };
    const listen_case cases[] = {
        // another address of the gateway does not lead to the tunnel at all
        {"own client only", 'N', "127.0.0.2", {"127.0.0.2"}},
        {"every address allowed", 'Y', "127.0.0.2", {"0.0.0.0"}},
        {"every address allowed, gateway address unknown", 'Y', "NA", {"0.0.0.0"}},
    };
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    answer_after_end_service service;
    for (const listen_case &c : cases) {
        SCOPED_TRACE(c.what);
        settings.tunnel_allow_all = c.allow_all;
        // the user came in on the gateway address, from 127.0.0.1
        start(*s, service.port(), "127.0.0.1", c.gateway_ip);
        EXPECT_EQ(ask_and_end_input(listen_port, "hello", "127.0.0.2"), "received 5 bytes\n") << shown() << error_log();
        EXPECT_EQ(tt::listening_addresses(child->pid(), listen_port), c.listening);
        press_key('q');
        outcome o = finish();
        EXPECT_EQ(o.code, 0) << o.error;
        EXPECT_EQ(o.leaked, 0);
        EXPECT_TRUE(tt::port_refused(listen_port, "127.0.0.2")) << "the tunnel still listens";
    }
    EXPECT_NE(error_log().find("Tunnel access from IP: 127.0.0.1 (127.0.0.1)"), std::string::npos) << error_log();

    // with only the user's client allowed and no gateway address there is
    // nothing to listen on
    settings.tunnel_allow_all = 'N';
    start(*s, service.port(), "127.0.0.1", "NA");
    outcome o = finish();
    EXPECT_EQ(o.code, 33);
    EXPECT_EQ(o.error, "Unknown gateway address");
    EXPECT_EQ(o.leaked, 0);
}

TEST_F(tunnel_test, key_while_a_peer_is_served_releases_everything)
{
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    tt::echo_service echo;
    start(*s, echo.port());
    tt::peer p(listen_port);
    ASSERT_TRUE(p.connected()) << shown() << error_log();
    EXPECT_EQ(p.round_trip("open\n"), "open\n");
    end_with_key();
    EXPECT_EQ(p.until_closed(), "");
}

TEST_F(tunnel_test, first_contact_stores_the_host_key_fingerprint)
{
    auto s = target("TARGET_PK_PORT", "TARGET_USER", "", false);
    add_server_row(*s);
    tt::echo_service echo;
    start(*s, echo.port());
    {
        tt::peer p(listen_port);
        ASSERT_TRUE(p.connected()) << shown() << error_log();
        EXPECT_EQ(p.round_trip("x"), "x");
    }
    end_with_key();
    EXPECT_EQ(db->value(db->p("SELECT `fingerprint` FROM `__PREFIX__servers` WHERE `id`=7")),
              rig::target("TARGET_HOSTKEY_SHA1"));
}

TEST_F(tunnel_test, channel_refused_by_the_server_ends_the_tunnel)
{
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    start(*s, st::unclaimed_port());
    tt::peer p(listen_port);
    ASSERT_TRUE(p.connected()) << shown() << error_log();
    outcome o = finish();
    EXPECT_EQ(o.code, 36);
    EXPECT_EQ(o.error, "Could not open the direct-tcpip channel");
    EXPECT_EQ(o.leaked, 0);
    EXPECT_EQ(p.until_closed(), "");
    EXPECT_TRUE(tt::port_refused(listen_port));
    EXPECT_NE(error_log().find("Could not open the direct-tcpip channel!\nError :"), std::string::npos);
}

struct failure_case {
    const char *name;
    int code;
    const char *error;
    std::function<void(server_record &, int &listen_port)> setup;
    const char *logged = nullptr;  // what krsh.log must hold
};

// names the case in test output instead of its bytes
void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class tunnel_failure : public tunnel_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(tunnel_failure, returns_its_code_and_text_and_releases_everything)
{
    const failure_case &c = GetParam();
    auto s = target("TARGET_PK_PORT", "TARGET_USER");
    int blocker = -1;
    int lp = listen_port;
    c.setup(*s, lp);
    if (lp < 0) {
        // the listening port is taken by someone else
        blocker = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = tt::loopback(listen_port);
        ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(blocker, 1), 0);
    } else {
        listen_port = lp;
    }
    start(*s, 9);
    outcome o = finish();
    if (blocker >= 0)
        close(blocker);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.leaked, 0);
    EXPECT_EQ(o.left, '-');
    if (c.logged) {
        EXPECT_NE(error_log().find(c.logged), std::string::npos) << error_log();
    }
}

std::string rig_value(const char *key)
{
    return rig::target(key);
}

INSTANTIATE_TEST_SUITE_P(
    failures, tunnel_failure,
    ::testing::Values(
        failure_case{"ssh_disabled", 23, "SSH not enabled for the server",
                     [](server_record &s, int &) { s.enable_ssh = 'N'; }},
        failure_case{"container_is_not_a_tunnel_target", 23, "SSH not enabled for the server",
                     [](server_record &s, int &) { s.enable_ssh = 'H'; }},
        failure_case{"no_connect", 25, "Could not connect", [](server_record &s, int &) { s.ssh_port = st::unclaimed_port(); }},
        failure_case{"fingerprint_mismatch", 28, "Host fingerprint mismatch",
                     [](server_record &s, int &) { set_field(s.fingerprint, rig_value("TARGET_OTHERKEY_SHA1")); }},
        // the library's code stands in the line, as operators search it
        failure_case{"password_refused", 30, "Authentication failed",
                     [](server_record &s, int &) {
                         s.ssh_port = rig::target_int("TARGET_PW_PORT");
                         set_field(s.password, "not-the-password");
                     },
                     "Authentication by SSH key not supported!\nAuthentication by password failed (tun-target, "
                     "krt_user, -18): "},
        failure_case{"keyboard_interactive_refused", 30, "Authentication failed (1)",
                     [](server_record &s, int &) {
                         s.ssh_port = rig::target_int("TARGET_KBD_PORT");
                         set_field(s.password, "not-the-password");
                     },
                     "Authentication by password via challenge-repsone failed (tun-target, krt_user, -18): "},
        failure_case{"no_stored_password", 29, "No SSH password",
                     [](server_record &s, int &) { s.ssh_port = rig::target_int("TARGET_PW_PORT"); }},
        failure_case{"undecryptable_password_is_no_password", 29, "No SSH password",
                     [](server_record &s, int &) {
                         s.ssh_port = rig::target_int("TARGET_PW_PORT");
                         set_field(s.password, marker_error());
                     }},
        failure_case{"key_refused_and_no_password_method", 31, "Authentication failed (2)",
                     [](server_record &s, int &) { set_field(s.ssh_user, rig_value("TARGET_NOKEY_USER")); },
                     "Authentication by SSH key failed!\nAuthentication by SSH key failed (tun-target, krt_nokey): "},
        failure_case{"listening_port_taken", 33, strerror(EADDRINUSE), [](server_record &, int &lp) { lp = -1; }},
        failure_case{"listening_port_above_65535", 33, strerror(EINVAL), [](server_record &, int &lp) { lp = 65536 + 8022; }}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

}  // namespace
