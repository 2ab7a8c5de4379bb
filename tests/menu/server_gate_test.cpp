// Every road from a chosen server to a session with it, against every
// kind of SSH-user mapping, through the real shell: Enter in the server
// menu, the copy key, locate by domain, the one-by-one walk, a parallel
// run, a run taken one by one, krcp's destination, and a tunnel. A mapped user never
// logs in to a server that switches user or escalates, never with a name
// of their own choosing when the mapping leaves none, and always as the
// mapped account; a server with no user of its own and no mapping still
// asks for a name where a person can answer.
#include "menu_support.h"
#include "session/session_support.h"
#include "tunnel/tunnel_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_login;
using menutest::screen_lines;

enum class road { enter, copy_key, locate, walk, parallel, one_by_one, krcp, tunnel };

const char *road_name(road r)
{
    static const char *const names[] = {"enter", "copy_key", "locate", "walk", "parallel", "one_by_one", "krcp", "tunnel"};
    return names[static_cast<int>(r)];
}

void PrintTo(road r, std::ostream *os)
{
    *os << road_name(r);
}

enum class expect { session, asks, refused };

const std::string escalation = "SSH User mapping failed. Switch user";
const std::string no_user = "SSH User mapping failed. Re-setup SSH user";
const std::string broken = "SSH user mapping failed";

struct gate_case {
    int id;
    std::string name;
    std::string columns;  // the server's own user and escalation
    int ssh_user;         // what its group maps the user to: 0 nothing, 99 no such SSH user
    expect outcome;
    std::string refusal;  // the start of the refusal's text
};

// Stored users are privileged (krt_sudo); the mapping gives krt_user.
const std::vector<gate_case> cases = {
    {11, "gate-own", "`ssh_user`='krt_user'", 0, expect::session, ""},
    {12, "gate-mapped", "`ssh_user`='krt_sudo'", 1, expect::session, ""},
    {13, "gate-switch", "`ssh_user`='krt_sudo', `switch_user`='krt_su'", 1, expect::refused, escalation},
    {14, "gate-sudo", "`ssh_user`='krt_sudo', `switch_sudo`='Y'", 1, expect::refused, escalation},
    {15, "gate-nouser", "`ssh_user`='krt_sudo'", 2, expect::refused, no_user},
    {16, "gate-broken", "`ssh_user`='krt_sudo'", 99, expect::refused, broken},
    {17, "gate-nobody", "`ssh_user`=NULL", 0, expect::asks, ""},
};

// What a road should show for a case.
std::string expected(road r, const gate_case &c)
{
    switch (c.outcome) {
    case expect::refused:
        return "refused: " + c.refusal;
    case expect::session:
        if (r == road::copy_key)
            return "copy prompt";
        if (r == road::tunnel)
            return "tunnel as krt_user";
        return r == road::krcp ? "copied as krt_user" : "session as krt_user";
    case expect::asks:
        if (r == road::copy_key)
            return "copy prompt";
        if (r == road::parallel)
            return "skipped: Skipping server with no SSH user";
        if (r == road::one_by_one)
            return "skipped: No SSH user";
        return "asks for a name";
    }
    return "";
}

class server_gate : public menu_login, public ::testing::WithParamInterface<road> {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        g.grant({"allow_mexec", "view", "ssh_tunnel"});
        g.setting("internal_cmds", "1");
        g.setting("mexec_concurrency", GetParam() == road::one_by_one ? "1" : "3");
        add_group(10, "Gate", "the source of krcp");
        add_server(10, "gate-source", 10);
        std::string pw = g.encrypt(rig::target("TARGET_USER_PW"));
        g.sql("INSERT INTO kr_ssh_users (id, username, password, unmanaged) VALUES (1, 'krt_user', '" + pw +
              "', 'Y'), (2, '', NULL, 'Y')");
        std::vector<int> list;
        for (const auto &c : cases) {
            add_group(c.id, "group-" + c.name, "");
            // an address of its own for locate by domain; the target listens on 127.0.0.1
            add_server(c.id, c.name, c.id, "`tunnel_host`='127.0.0.1'", address(c));
            g.sql("UPDATE kr_servers SET " + c.columns + " WHERE id=" + std::to_string(c.id));
            if (c.ssh_user)
                g.sql("INSERT INTO kr_usergroup_servergroup_sshuser (usergroup_id, servergroup_id, ssh_user_id) "
                      "VALUES (2, " + std::to_string(c.id) + ", " + std::to_string(c.ssh_user) + ")");
            list.push_back(c.id);
        }
        // the walk ends on a server of its own, so that it is still there
        // when the last case's answer is read
        add_server(18, "zz-end", 10);
        list.push_back(18);
        add_list(1, "Gate list", "every case", list);
    }

    void TearDown() override
    {
        for (const auto &c : cases)
            unlink(copy_target(c).c_str());
        menu_login::TearDown();
    }

    static std::string address(const gate_case &c) { return "127.0.0." + std::to_string(c.id + 20); }
    static std::string copy_target(const gate_case &c)
    {
        return "/tmp/krt-gate-" + std::to_string(getpid()) + "-" + c.name;
    }

    int sessions_of(int id)
    {
        return std::stoi(g.value("SELECT COUNT(*) FROM kr_serveractivity_logs WHERE server_id=" + std::to_string(id)));
    }
    int copies_to(int id)
    {
        return std::stoi(g.value("SELECT COUNT(*) FROM kr_scplogs WHERE dst_server_id=" + std::to_string(id)));
    }

    // Polls until one of the texts is on the screen: its index, or -1.
    static int wait_sign(const rig::tmux_screen &s, const std::vector<std::string> &signs)
    {
        for (int i = 0; i < 1200; ++i) {
            std::string screen = s.capture();
            for (size_t k = 0; k < signs.size(); ++k)
                if (screen.find(signs[k]) != std::string::npos)
                    return static_cast<int>(k);
            usleep(50000);
        }
        return -1;
    }

    // A server login as the roads that hold the terminal show it: the
    // target's prompt (left again), a question for the user name
    // (answered with nothing), or a refusal.
    std::string follow_login(rig::tmux_screen &s)
    {
        const std::string user_prompt = rig::target("TARGET_USER_PROMPT");
        const std::string sudo_prompt = rig::target("TARGET_SUDO_PROMPT");
        int k = wait_sign(s, {user_prompt, sudo_prompt, "Username:", escalation, no_user, broken});
        switch (k) {
        case 0:
        case 1:
            s.keys({"-l", "exit"});
            s.keys({"Enter"});
            return k == 0 ? "session as krt_user" : "session as krt_sudo";
        case 2:
            for (int i = 0; i < 3; ++i) {
                s.keys({"Enter"});
                usleep(200000);
            }
            return "asks for a name";
        case 3:
            return "refused: " + escalation;
        case 4:
            return "refused: " + no_user;
        case 5:
            return "refused: " + broken;
        default:
            return "nothing: " + s.capture();
        }
    }

    std::unique_ptr<rig::tmux_screen> login()
    {
        hand_over();
        auto s = start_direct(120, 60, "C");
        EXPECT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        return s;
    }

    void to_all_servers(rig::tmux_screen &s)
    {
        s.keys({"-l", "All"});
        s.keys({"Enter"});
        ASSERT_TRUE(s.wait_for(all_servers)) << s.capture();
    }

    void to_list(rig::tmux_screen &s)
    {
        s.keys({"F7"});
        ASSERT_TRUE(s.wait_for("MEXEC [Normal / ]")) << s.capture();
        s.keys({"-l", "Gate"});
        ASSERT_TRUE(s.wait_for("MEXEC [Normal / Gate]")) << s.capture();
    }

    // Locates a server in the server menu (the copy keys leave the last
    // search text: ESC clears it).
    void locate(rig::tmux_screen &s, const std::string &name)
    {
        s.keys({"Escape"});
        ASSERT_TRUE(s.wait_for("[Normal / ]")) << s.capture();
        s.keys({"-l", name});
        ASSERT_TRUE(s.wait_for("[Normal / " + name + "]")) << s.capture();
    }

    // Back in the server menu after a refusal or an ended session that
    // waits for a key.
    void back_to(rig::tmux_screen &s, const std::string &menu)
    {
        if (s.capture().find("Press any key to continue...") != std::string::npos ||
            s.wait_for("Press any key to continue...", 5))
            s.keys({"x"});
        ASSERT_TRUE(menutest::wait_gone(s, "Press any key to continue...")) << s.capture();
        ASSERT_TRUE(s.wait_for(menu)) << s.capture();
    }

    // The text of each server's block in the output of a run: from the
    // banner line that names it to the next banner.
    static std::map<std::string, std::string> run_blocks(const std::string &capture)
    {
        std::map<std::string, std::string> blocks;
        std::string current;
        for (const auto &line : screen_lines(capture)) {
            bool banner = line == "zz-end";
            if (banner)
                current = line;
            for (const auto &c : cases)
                if (line == c.name) {
                    current = c.name;
                    banner = true;
                }
            if (!banner && !current.empty() && !line.empty())
                blocks[current] += line + "\n";
        }
        return blocks;
    }

    // A server skipped by a run: its refusal, or the run's own reason.
    static std::string skip_reason(const std::string &line)
    {
        for (const auto &sign : {escalation, no_user, broken})
            if (line.rfind(sign, 0) == 0)
                return "refused: " + sign;
        return "skipped: " + line;
    }

    std::map<std::string, std::string> observe();

    // (a message box over the menu leaves the status line as it was)
    const std::string all_servers = "SERVERS [All servers] (group) [Normal / ";
};

std::map<std::string, std::string> server_gate::observe()
{
    std::map<std::string, std::string> seen;
    auto s = login();
    switch (GetParam()) {
    case road::enter:
        to_all_servers(*s);
        for (const auto &c : cases) {
            locate(*s, c.name);
            s->keys({"Enter"});
            seen[c.name] = follow_login(*s);
            back_to(*s, all_servers);
        }
        break;
    case road::copy_key:
        to_all_servers(*s);
        for (const auto &c : cases) {
            locate(*s, c.name);
            s->keys({"%"});
            int k = wait_sign(*s, {"[Source file]>", escalation, no_user, broken});
            if (k == 0) {
                seen[c.name] = "copy prompt";
                s->keys({"-l", "exit"});
                s->keys({"Enter"});
            } else {
                seen[c.name] = k > 0 ? "refused: " + std::vector<std::string>{"", escalation, no_user, broken}[k]
                                     : "nothing: " + s->capture();
            }
            back_to(*s, all_servers);
        }
        break;
    case road::locate:
        to_all_servers(*s);
        for (const auto &c : cases) {
            s->keys({"]"});
            EXPECT_TRUE(s->wait_for(" Enter the domain name:")) << s->capture();
            s->keys({"-l", address(c)});
            s->keys({"Enter"});
            seen[c.name] = follow_login(*s);
            EXPECT_TRUE(s->wait_for("Domain was: " + address(c))) << s->capture();
            back_to(*s, all_servers);
        }
        break;
    case road::walk: {
        to_list(*s);
        std::vector<gate_case> by_name = cases;
        std::sort(by_name.begin(), by_name.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        s->keys({"F8"});
        for (const auto &c : by_name) {
            EXPECT_TRUE(s->wait_for("(" + c.name + ")? [y/s/x]:")) << s->capture();
            s->wipe();
            s->keys({"y"});
            seen[c.name] = follow_login(*s);
        }
        EXPECT_TRUE(s->wait_for("(zz-end)? [y/s/x]:")) << s->capture();
        s->keys({"x"});
        EXPECT_TRUE(s->wait_for("MEXEC [Normal / ")) << s->capture();
        break;
    }
    case road::parallel:
    case road::one_by_one: {
        to_list(*s);
        s->keys({"Enter"});
        const std::string prompt = "[list:Gate list]#";
        EXPECT_TRUE(s->wait_for(prompt)) << s->capture();
        s->wipe();
        s->keys({"-l", "echo gate-$(id -un)"});
        s->keys({"Enter"});
        EXPECT_TRUE(s->wait_for(prompt, 180)) << s->capture();
        auto blocks = run_blocks(s->capture());
        for (const auto &c : cases) {
            const std::string &b = blocks[c.name];
            if (b.find("gate-krt_user") != std::string::npos)
                seen[c.name] = "session as krt_user";
            else if (b.find("gate-krt_sudo") != std::string::npos)
                seen[c.name] = "session as krt_sudo";
            else
                seen[c.name] = skip_reason(b.substr(0, b.find('\n')));
        }
        s->keys({"-l", "exit"});
        s->keys({"Enter"});
        EXPECT_TRUE(s->wait_for("MEXEC [")) << s->capture();
        break;
    }
    case road::krcp: {
        to_all_servers(*s);
        locate(*s, "gate-source");
        s->keys({"Enter"});
        const std::string user_prompt = rig::target("TARGET_USER_PROMPT");
        EXPECT_TRUE(s->wait_for(user_prompt)) << s->capture();
        for (const auto &c : cases) {
            s->wipe();
            s->keys({"-l", "krcp /etc/hostname " + c.name + ":" + copy_target(c)});
            s->keys({"Enter"});
            int k = wait_sign(*s, {"Transferred:", "Username:", escalation, no_user, broken});
            if (k == 0) {
                struct stat st {};
                passwd *pw = stat(copy_target(c).c_str(), &st) == 0 ? getpwuid(st.st_uid) : nullptr;
                seen[c.name] = std::string("copied as ") + (pw ? pw->pw_name : "?");
            } else if (k == 1) {
                for (int i = 0; i < 3; ++i) {
                    s->keys({"Enter"});
                    usleep(200000);
                }
                seen[c.name] = "asks for a name";
                EXPECT_TRUE(s->wait_for("FAILED: Auth failed")) << s->capture();
            } else {
                seen[c.name] = k > 1 ? "refused: " + std::vector<std::string>{"", "", escalation, no_user, broken}[k]
                                     : "nothing: " + s->capture();
            }
            EXPECT_TRUE(s->wait_for(user_prompt)) << s->capture();
        }
        s->keys({"-l", "exit"});
        s->keys({"Enter"});
        back_to(*s, all_servers);
        break;
    }
    case road::tunnel: {
        to_all_servers(*s);
        for (const auto &c : cases) {
            // the account that the forwarded connection reaches the
            // target as (the target forwards to the server's address)
            tt::whoami_service whoami(address(c));
            locate(*s, c.name);
            s->keys({"["});
            int k = wait_sign(*s, {"Input listening port on the gateway:", escalation, no_user, broken});
            if (k != 0) {
                seen[c.name] = k > 0 ? "refused: " + std::vector<std::string>{"", escalation, no_user, broken}[k]
                                     : "nothing: " + s->capture();
                back_to(*s, all_servers);
                continue;
            }
            int port = st::unclaimed_port();
            s->keys({"-l", std::to_string(port)});
            s->keys({"Enter"});
            EXPECT_TRUE(s->wait_for("Input forwarding port on the server:")) << s->capture();
            s->keys({"-l", std::to_string(whoami.port())});
            s->keys({"Enter"});
            if (wait_sign(*s, {"Press any key to close the tunnel...", "Username:"}) == 1) {
                seen[c.name] = "asks for a name";
                s->keys({"Enter"});
            } else {
                tt::peer p(port);
                std::string who = p.connected() ? p.until_closed() : "";
                seen[c.name] = who.empty() ? "no tunnel: " + s->capture() : "tunnel as " + who.substr(0, who.find('\n'));
                p.end();
                s->keys({"q"});
            }
            EXPECT_TRUE(menutest::wait_gone(*s, "Input listening port on the gateway:")) << s->capture();
            EXPECT_TRUE(s->wait_for(all_servers)) << s->capture();
        }
        break;
    }
    }
    s->keys({"!"});
    EXPECT_NE(s->wait_exit(), -1) << s->capture();
    return seen;
}

TEST_P(server_gate, every_mapping_case_is_judged_alike_on_this_road)
{
    auto seen = observe();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seen[c.name], expected(GetParam(), c));
        if (c.outcome == expect::refused) {
            EXPECT_EQ(sessions_of(c.id), 0);
            EXPECT_EQ(copies_to(c.id), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(roads, server_gate,
                         ::testing::Values(road::enter, road::copy_key, road::locate, road::walk, road::parallel,
                                           road::one_by_one, road::krcp, road::tunnel),
                         [](const auto &info) { return std::string(road_name(info.param)); });

}  // namespace
