// A line typed at the shell's own prompts on the plain terminal is as long
// as the client makes it: the client chooses the gateway pty's modes, and
// without canonical mode the line discipline sets no limit, so a paste
// without a line end can go on for ever. Each prompt keeps at most its
// field, drops the rest of the line as it comes, says the answer is too
// long and asks again. The shell's memory is read from outside and capped.
#include "menu_support.h"
#include "memory_cap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_login;

// Far more than any prompt keeps; in pieces, so that a shell that keeps
// the line grows by all of it.
constexpr size_t flood_bytes = 32u << 20;
// A safety cap, far below what could hurt the machine.
constexpr long cap_kb = 512 * 1024;
// What a bounded prompt may grow by meanwhile (stdio's buffer, and noise).
constexpr long growth_kb = 8 * 1024;

struct line_case {
    const char *name;
    std::string prompt;    // where the endless line is typed
    std::string refusal;   // what is said after its line end
};

class typed_line : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        add_group(1, "Web", "Web front ends");
        // no user of its own and no mapping: the name is asked
        add_server(1, "web-1", 1);
        g.sql("UPDATE kr_servers SET ssh_user=NULL WHERE id=1");
    }

    // The login through the gateway's sshd from a client whose terminal
    // is not in canonical mode: ssh hands its modes to the gateway's pty.
    std::unique_ptr<rig::tmux_screen> start_raw_client()
    {
        std::string cmd = "stty -icanon -echo && exec ssh " + g.client_options() + " -tt -p " +
                          std::to_string(g.port()) + " " + account + "@127.0.0.1";
        return std::make_unique<rig::tmux_screen>(cmd, 100, 30);
    }

    rig::temp_dir tmp;
};

TEST_F(typed_line, a_line_without_end_costs_no_memory_and_is_refused)
{
    const std::string user = rig::target("TARGET_USER");
    const std::string password = rig::target("TARGET_USER_PW");
    const std::vector<line_case> cases = {
        {"the user name", "Username:", "Username too long"},
        {"the password", "Password:", "Password too long"},
    };
    const std::string flood = tmp.write("flood", std::string(flood_bytes, 'u'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig::program_gone(g.uid(account), g.shell()));
        hand_over();
        rig::memory_cap cap(g.uid(account), g.shell(), static_cast<size_t>(cap_kb) * 1024);
        auto s = start_raw_client();
        to_servers(*s);
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for("Username:")) << s->capture();
        if (c.prompt == "Password:") {
            s->keys({"-l", user + "\r"});
            ASSERT_TRUE(s->wait_for("Password:")) << s->capture();
        }
        const pid_t pid = cap.wait_found();
        ASSERT_GT(pid, 0);
        const long before = rig::status_kb(pid, "VmHWM");
        s->wipe();
        s->paste_file(flood);
        s->keys({"Enter"});
        ASSERT_TRUE(s->wait_for(c.refusal, 180)) << s->capture() << "\nkilled at the cap: " << cap.exceeded();
        ASSERT_TRUE(s->wait_for(c.prompt)) << s->capture();
        const long grown = cap.peak_kb() - before;
        EXPECT_LT(grown, growth_kb) << "kB grown by a line of " << flood_bytes << " bytes";
        // the prompt goes on as before
        s->keys({"-l", (c.prompt == "Username:" ? user : password) + "\r"});
        if (c.prompt == "Username:") {
            ASSERT_TRUE(s->wait_for("Password:")) << s->capture();
            s->keys({"-l", password + "\r"});
        }
        ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
        s->keys({"-l", "exit\r"});
        ASSERT_TRUE(s->wait_for("SERVERS [Web] (group) [Normal / ]")) << s->capture();
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();
        EXPECT_FALSE(cap.exceeded());
    }
}

}  // namespace
