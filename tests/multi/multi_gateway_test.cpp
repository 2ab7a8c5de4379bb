// The parallel shell of a login through the gateway, run as the account
// with the limits its administrator gave it (pam_limits nofile and nproc,
// here inherited from the shell that starts it).
#include "menu/menu_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using menutest::menu_login;
using rig::shell_quote;

const std::string list_prompt = "[list:Many]#";

class multi_gateway : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        g.grant({"allow_mexec"});
        g.setting("log_ssh", "2");
        g.setting("encrypt_logs", "0");
        add_group(1, "Web", "Web front ends");
        // four target daemons share the sessions: none sees more at once
        // than it accepts before authentication
        const char *const ports[] = {"TARGET_PK_PORT", "TARGET_ALL_PORT", "TARGET_PKPW_PORT",
                                     "TARGET_OTHERKEY_PORT"};
        std::vector<int> ids;
        for (int i = 0; i < servers; ++i) {
            add_server(100 + i, "many-" + std::to_string(i), 1);
            g.sql("UPDATE kr_servers SET ssh_port=" + std::to_string(rig::target_int(ports[i % 4])) +
                  " WHERE id=" + std::to_string(100 + i));
            ids.push_back(100 + i);
        }
        add_list(1, "Many", "Twenty servers", ids);
    }

    // The shell as the account, under `limits` (prlimit options).
    std::unique_ptr<rig::tmux_screen> start_limited(const std::string &limits)
    {
        const std::string home = shell_quote(g.home(account));
        const std::string login = "exec prlimit " + limits + " -- runuser -u " + account +
                                  " -- env -i PATH=/usr/bin:/bin HOME=" + home +
                                  " TERM=tmux-256color LANG=C SSH_CONNECTION='127.0.0.1 40022 127.0.0.1 22' " +
                                  shell_quote(g.shell());
        return std::make_unique<rig::tmux_screen>("cd " + home + " && " + login, 100, 30);
    }

    // Polls until the run's output is on the screen and the prompt is back
    // under it; a bound on a hang, not a speed requirement.
    bool wait_run_end(const rig::tmux_screen &s)
    {
        for (int i = 0; i < 2400; ++i) {
            std::string screen = s.capture();
            std::vector<std::string> lines = menutest::screen_lines(screen);
            while (!lines.empty() && lines.back().empty())
                lines.pop_back();
            if (screen.find("once-2") != std::string::npos && !lines.empty() &&
                lines.back().rfind(list_prompt, 0) == 0)
                return true;
            usleep(50000);
        }
        return false;
    }

    const int servers = 20;
};

// A run on more servers than the account's limits leave room for, in
// threads or in open files, runs every server to its end on record, fewer
// at a time, and the login goes on to its own end. krsh.log says what the
// limits did.
TEST_F(multi_gateway, a_run_under_the_accounts_limits_runs_every_server_and_the_login_goes_on)
{
    struct limit_case {
        const char *what;
        std::string limits;
        std::string logged;  // a pattern of krsh.log
    };
    const std::vector<limit_case> cases = {
        {"open files 64", "--nofile=64:64",
         "Open files limit 64 \\(\\d+ in use\\) leaves room for (\\d+) of 20 servers at a time\n"
         "Running on 20 server\\(s\\), \\1 at a time\n"},
        // the account's threads run out first
        {"processes 4", "--nproc=4:4",
         "Cannot create more thread \\((\\d+)\\): 11\n"
         "Running on 20 server\\(s\\), \\1 at a time\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g.sql("DELETE FROM kr_gwactivity_logs; DELETE FROM kr_authlogs; DELETE FROM kr_serveractivity_logs; "
              "DELETE FROM kr_sshlogs");
        rig::run("rm -f " + shell_quote(g.home(account) + "/krsh.log"));
        hand_over();
        auto s = start_limited(c.limits);
        ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
        s->keys({"F7"});
        ASSERT_TRUE(s->wait_for("MEXEC [Normal / ]")) << s->capture();
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for(list_prompt)) << s->capture();
        s->keys({"-l", "echo once-$((1+1))"});
        s->keys({"Enter"});
        ASSERT_TRUE(wait_run_end(*s)) << s->capture() << g.log(account);
        s->keys({"-l", "exit"});
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for("MEXEC [Normal / ]")) << s->capture();
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();

        EXPECT_EQ(g.rows("SELECT CONCAT(status, ' ', COUNT(*)) FROM kr_serveractivity_logs GROUP BY status"),
                  std::vector<std::string>{"SUCCESS: done 20"});
        EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_sshlogs WHERE status<>'end'"), "0");
        EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "SUCCESS: done");
        EXPECT_EQ(g.rows("SELECT CONCAT(type, '|', status) FROM kr_authlogs ORDER BY id DESC LIMIT 1"),
                  std::vector<std::string>{"logout|success"});
        EXPECT_TRUE(std::regex_search(g.log(account), std::regex(c.logged))) << c.logged << "\n" << g.log(account);
    }
}

}  // namespace
