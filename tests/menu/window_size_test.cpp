// The window size is the client's to choose: ssh reports its terminal's
// size at the login (curses sizes its screens by it before the second
// factor) and at every change, in the menu or during a server session
// (the menu comes back at the size the terminal has by then). Whatever it
// reports, the shell holds no more than a bounded size costs; a size over
// the bound is cut, said once in krsh.log, and the login goes on, on
// record. The shell's memory is read from outside and capped, so that a
// failure cannot take the machine.
#include "menu_support.h"
#include "menu_logout.h"
#include "memory_cap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using menutest::menu_login;

// Far above what screens of the bounded size take (about 100 MB), far
// below what could hurt the machine.
constexpr long cap_kb = 512 * 1024;

// Where the size changes after the login, if it does.
enum class change { none, in_menu, in_session };

struct size_case {
    const char *name;
    int cols, rows;              // what the client's terminal reports at the login
    change when;
    int later_cols, later_rows;  // and then
    std::string cut_line;        // krsh.log's line, "" when nothing is cut
};

class window_size : public menu_login {
protected:
    // Polls `done` until it holds (true), the capped shell is killed or
    // `limit_seconds` pass (false).
    static bool wait_until(const rig::memory_cap &cap, const std::function<bool()> &done, int limit_seconds = 90)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        while (!cap.exceeded() && std::chrono::steady_clock::now() < end) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    size_t count(const std::string &text, const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(window_size, a_size_over_the_bound_is_cut_at_the_login_in_the_menu_and_in_a_session)
{
    const std::vector<size_case> cases = {
        {"30000 x 30000 at the login", 30000, 30000, change::none, 0, 0, "Window size 30000x30000 cut to 1000x1000"},
        {"6000 columns, 40 rows at the login", 6000, 40, change::none, 0, 0, "Window size 6000x40 cut to 1000x40"},
        {"the bound itself", 1000, 1000, change::none, 0, 0, ""},
        {"grown to 30000 x 30000 in the menu", 100, 30, change::in_menu, 30000, 30000,
         "Window size 30000x30000 cut to 1000x1000"},
        // the menu comes back at the size the terminal has by then
        {"grown to 30000 x 30000 during a server session", 100, 30, change::in_session, 30000, 30000,
         "Window size 30000x30000 cut to 1000x1000"},
        {"shrunk to 80 x 24 during a server session", 100, 30, change::in_session, 80, 24, ""},
    };
    add_group(1, "Web", "Web front ends");
    // more than the rows of the smaller screen
    for (int id = 1; id <= 40; ++id)
        add_server(id, (id < 10 ? "web-0" : "web-") + std::to_string(id), 1);
    const std::string server_menu = "SERVERS [Web] (group) [Normal / ]";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig::program_gone(g.uid(account), g.shell()));
        g.sql("DELETE FROM kr_gwactivity_logs; DELETE FROM kr_authlogs; DELETE FROM kr_serveractivity_logs");
        rig::run("rm -f " + rig::shell_quote(g.home(account) + "/krsh.log"));
        hand_over();
        rig::memory_cap cap(g.uid(account), g.shell(), static_cast<size_t>(cap_kb) * 1024);
        const std::string login = "stty cols " + std::to_string(c.cols) + " rows " + std::to_string(c.rows) +
                                  " && exec ssh " + g.client_options() + " -tt -p " + std::to_string(g.port()) + " " +
                                  account + "@127.0.0.1";
        rig::tmux_screen s(login, 100, 30);
        // The menu is drawn for the shell's size, not the pane's: the login
        // row tells that it is up.
        ASSERT_TRUE(wait_until(cap, [&] {
            return g.value("SELECT COUNT(*) FROM kr_authlogs WHERE type='login' AND status='success'") == "1";
        })) << "killed at the cap: " << cap.exceeded() << "\n"
            << g.log(account);
        const bool cut = !c.cut_line.empty();
        auto resize = [&] {
            if (cut)
                s.set_terminal_size(c.later_cols, c.later_rows);
            else
                s.resize(c.later_cols, c.later_rows);
        };
        if (c.when == change::in_menu) {
            resize();
            // the menu follows the size when it takes the next key
            s.keys({"F5"});
            ASSERT_TRUE(wait_until(cap, [&] { return g.log(account).find(c.cut_line) != std::string::npos; }))
                << "killed at the cap: " << cap.exceeded() << "\n"
                << g.log(account);
        }
        if (c.when == change::in_session) {
            to_servers(s);
            s.keys({"Enter"});
            ASSERT_TRUE(s.wait_for(rig::target("TARGET_USER_PROMPT"))) << s.capture();
            resize();
            if (cut) {
                ASSERT_TRUE(wait_until(cap, [&] { return g.log(account).find(c.cut_line) != std::string::npos; }))
                    << g.log(account);
            }
            s.keys({"-l", "exit\r"});
            ASSERT_TRUE(wait_until(cap, [&] {
                return g.value("SELECT status FROM kr_serveractivity_logs") == "SUCCESS: done";
            })) << "killed at the cap: " << cap.exceeded() << "\n"
                << s.capture();
            if (!cut) {
                // laid out for the new size without a key: the list ends
                // above the status lines
                const int last = c.later_rows - 1;
                ASSERT_TRUE(wait_until(cap, [&] {
                    const auto lines = menutest::screen_lines(s.capture());
                    return static_cast<int>(lines.size()) > last && lines[last - 1] == server_menu &&
                           lines[last - 2].empty() && !lines[last - 3].empty();
                })) << s.capture();
            }
        }
        s.keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s.capture();
        EXPECT_EQ(s.wait_exit(), 0) << s.capture();
        EXPECT_FALSE(cap.exceeded()) << "the shell passed " << cap_kb << " kB";
        EXPECT_GT(cap.peak_kb(), 0);
        EXPECT_LT(cap.peak_kb(), cap_kb);
        const std::string log = g.log(account);
        if (cut)
            EXPECT_EQ(count(log, c.cut_line + "\n"), 1u) << log;
        else
            EXPECT_EQ(log.find("cut to"), std::string::npos) << log;
        EXPECT_EQ(g.rows("SELECT type, status FROM kr_authlogs ORDER BY id"),
                  (std::vector<std::string>{"login\tincomplete", "login\tsuccess", "logout\tsuccess"}));
    }
}

}  // namespace
