// The recordings of logins through the gateway, attacked by gateway users:
// the recorded user's own file-transfer pass-through (which runs without
// the shell's group), a per-user directory planted by another account
// before the victim's first session, and a log tree laid out too loosely.
#include "menu/menu_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using menutest::menu_login;
using rig::shell_quote;

const char *const kinds[] = {"input", "full", "output", "copy"};
const std::string refusal = "Recording is not available. Contact administrator.";
const std::string server_menu = "SERVERS [Web] (group) [Normal / ]";

class gateway_recordings : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        g.grant({"sftp"});
        g.setting("log_ssh", "2");
        g.setting("encrypt_logs", "0");
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1);
        clear_user_directories();
    }

    void TearDown() override { clear_user_directories(); }

    std::string user_directory(const std::string &kind) const
    {
        return rig::get("LOG_DIR") + "/" + kind + "/" + account;
    }

    void clear_user_directories() const
    {
        for (const char *k : kinds)
            rig::run("rm -rf " + shell_quote(user_directory(k)));
    }

    // One sftp batch command as the account; its exit status.
    int sftp(const std::string &command, std::string *out) const
    {
        std::string batch = tmp.write("batch", command + "\n");
        return rig::run("sftp -b " + shell_quote(batch) + " " + g.client_options() + " -P " +
                            std::to_string(g.port()) + " " + account + "@127.0.0.1",
                        out, true);
    }

    // A login, Enter on web-1: the session is refused with its message and
    // the menu comes back after a key.
    void expect_refused_session(rig::tmux_screen &s)
    {
        to_servers(s);
        s.keys({"Enter"});
        ASSERT_TRUE(s.wait_for(refusal)) << s.capture();
        ASSERT_TRUE(s.wait_for("Press any key to continue...")) << s.capture();
        s.keys({"x"});
        ASSERT_TRUE(s.wait_for(server_menu)) << s.capture();
        s.keys({"!"});
        EXPECT_EQ(s.wait_exit(), 0) << s.capture();
        // refused before the target was reached: no session, no file row
        EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_serveractivity_logs"), "0");
        EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_sshlogs"), "0");
    }

    rig::temp_dir tmp;
};

TEST_F(gateway_recordings, the_users_own_sftp_can_neither_list_nor_delete_a_recording)
{
    auto s = start_ssh();
    to_servers(*s);
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
    s->keys({"-l", "echo rec-$((6*7)); exit\r"});
    ASSERT_TRUE(s->wait_for(server_menu)) << s->capture();
    s->keys({"!"});
    EXPECT_EQ(s->wait_exit(), 0) << s->capture();

    std::vector<std::string> files = g.rows("SELECT file FROM kr_sshlogs ORDER BY id");
    ASSERT_EQ(files.size(), 2u);
    for (const auto &file : files) {
        SCOPED_TRACE(file);
        std::string before = rig::read_all(file);
        ASSERT_NE(before.find("rec-"), std::string::npos) << before;
        std::string dir = file.substr(0, file.rfind('/'));
        std::string kind_dir = dir.substr(0, dir.rfind('/'));
        struct attempt {
            const char *what;
            std::string command;
        };
        const std::vector<attempt> attempts = {
            {"list the log tree", "ls " + rig::get("LOG_DIR")},
            {"list the kind", "ls " + kind_dir},
            {"list the user's directory", "ls " + dir},
            {"read the recording", "get " + file + " " + tmp.file("copy")},
            {"delete the recording", "rm " + file},
            {"rename the recording", "rename " + file + " " + file + ".x"},
            {"remove the user's directory", "rmdir " + dir},
        };
        for (const auto &a : attempts) {
            SCOPED_TRACE(a.what);
            std::string out;
            EXPECT_NE(sftp(a.command, &out), 0) << out;
        }
        EXPECT_EQ(rig::read_all(file), before);
    }
}

// Under a file-size limit (an administrator's pam_limits fsize, a
// service's LimitFSIZE; here the one the shell inherits from its parent) a
// recording that reaches it must not kill the shell: the write fails, the
// user is told, the session's row says why, krsh.log names the error, and
// the login goes on to its own end.
TEST_F(gateway_recordings, a_recording_at_the_file_size_limit_ends_the_session_on_record)
{
    const std::string home = shell_quote(g.home(account));
    const std::string login = "exec runuser -u " + account + " -- env -i PATH=/usr/bin:/bin HOME=" + home +
                              " TERM=tmux-256color LANG=C SSH_CONNECTION='127.0.0.1 40022 127.0.0.1 22' " +
                              shell_quote(g.shell());
    // 64 kB: far more than krsh.log takes, less than the output below
    rig::tmux_screen s("cd " + home + " && ulimit -f 64 && " + login, 100, 30);
    to_servers(s);
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for(rig::target("TARGET_USER_PROMPT"))) << s.capture();
    s.keys({"-l", "seq 1 40000\r"});
    ASSERT_TRUE(s.wait_for("Log error.")) << s.capture();
    ASSERT_TRUE(s.wait_for("Press any key to continue...")) << s.capture();
    s.keys({"x"});
    ASSERT_TRUE(s.wait_for(server_menu)) << s.capture();
    s.keys({"!"});
    EXPECT_EQ(s.wait_exit(), 0) << s.capture();
    EXPECT_EQ(g.value("SELECT status FROM kr_serveractivity_logs"), "FAILED: Recording failed");
    EXPECT_NE(g.log(account).find("Could not write to SSH output log: (27)"), std::string::npos) << g.log(account);
    EXPECT_EQ(g.rows("SELECT type, status FROM kr_authlogs ORDER BY id DESC LIMIT 1"),
              std::vector<std::string>{"logout\tsuccess"});
}

// Another account has planted the victim's per-user directory before the
// victim's first session: as a link to a directory of its own, or as its
// own directory, both open to everyone; or a plain file there.
TEST_F(gateway_recordings, a_planted_user_directory_is_refused_and_nothing_is_written_through_it)
{
    const std::string other = g.account(4);
    rig::run("chmod 755 " + shell_quote(tmp.path()));
    std::string trap = tmp.file("trap");
    rig::run("install -d -m 777 -o " + other + " " + shell_quote(trap));

    struct plant_case {
        const char *what;
        const char *kind;
        std::string plant;  // shell command; %D is the victim's per-user directory
        std::string fault;  // in the victim's krsh.log
    };
    const std::vector<plant_case> cases = {
        {"a link to the other account's directory", "input", "ln -s " + shell_quote(trap) + " %D",
         "is a link or not a directory"},
        {"a link in the full kind", "full", "ln -s " + shell_quote(trap) + " %D", "is a link or not a directory"},
        {"the other account's own directory", "input", "install -d -m 777 -o " + other + " %D",
         "belongs to another account (uid " + std::to_string(g.uid(other)) + ")"},
        {"a plain file", "full", "touch %D", "is a link or not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_user_directories();
        rig::run("find " + shell_quote(trap) + " -mindepth 1 -delete");
        g.sql("DELETE FROM kr_serveractivity_logs; DELETE FROM kr_sshlogs");
        std::string planted = user_directory(c.kind);
        std::string plant = c.plant;
        plant.replace(plant.find("%D"), 2, shell_quote(planted));
        ASSERT_EQ(rig::run(plant), 0) << plant;
        std::string log_before = g.log(account);

        hand_over();
        auto s = start_direct(100, 30, "C");
        expect_refused_session(*s);

        std::string out;
        rig::run("find " + shell_quote(trap) + " -mindepth 1", &out);
        EXPECT_EQ(out, "") << "written through the planted directory";
        if (std::string(c.what) == "the other account's own directory") {
            rig::run("find " + shell_quote(planted) + " -mindepth 1", &out);
            EXPECT_EQ(out, "") << "written into the other account's directory";
        }
        std::string log = g.log(account).substr(log_before.size());
        EXPECT_NE(log.find("Recording is not available: " + planted + ": " + c.fault + "\n"), std::string::npos)
            << log;
    }
}

// A log tree that the recorded users can reach without the shell (as the
// test rig once had it, every level open to everyone) or that is not the
// installation's: the shell refuses to record into it and writes nothing
// there. The tree is swapped in for this login alone, in a mount namespace
// of its own.
TEST_F(gateway_recordings, a_log_tree_open_to_others_is_refused)
{
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    const std::string other = g.account(4);
    struct tree_case {
        const char *what;
        std::string layout;     // shell command on %T, a tree as an installation has it
        std::string directory;  // the one refused, below the tree
        std::string fault;
    };
    const std::string uid = std::to_string(g.uid(other));
    const std::vector<tree_case> cases = {
        {"every level open to everyone", "chmod 1777 %T %T/input %T/full %T/output %T/copy", "",
         "is open to others (mode 1777)"},
        {"a kind owned by a user", "chown " + other + " %T/input", "/input", "is not owned by root (uid " + uid + ")"},
        {"a kind of another group", "chgrp " + other + " %T/full", "/full", "group is not krsh"},
        {"a kind missing", "rmdir %T/input", "/input", "cannot be opened: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g.sql("DELETE FROM kr_serveractivity_logs; DELETE FROM kr_sshlogs");
        rig::temp_dir t;
        rig::run("chmod 755 " + shell_quote(t.path()));
        std::string tree = t.file("log");
        ASSERT_EQ(rig::run("install -d -o root -g krsh -m 750 " + shell_quote(tree) + " && cd " + shell_quote(tree) +
                           " && install -d -o root -g krsh -m 1770 input full output copy"),
                  0);
        std::string layout = c.layout;
        for (size_t p; (p = layout.find("%T")) != std::string::npos;)
            layout.replace(p, 2, shell_quote(tree));
        ASSERT_EQ(rig::run(layout), 0) << layout;
        std::string log_before = g.log(account);

        hand_over();
        std::string home = shell_quote(g.home(account));
        std::string login = "exec runuser -u " + account + " -- env -i PATH=/usr/bin:/bin HOME=" + home +
                            " TERM=tmux-256color LANG=C ESCDELAY=25 SSH_CONNECTION='127.0.0.1 40022 127.0.0.1 22' " +
                            shell_quote(g.shell());
        rig::tmux_screen s("cd " + home + " && unshare -m sh -c " +
                               shell_quote("mount --bind " + shell_quote(tree) + " " +
                                           shell_quote(rig::get("LOG_DIR")) + " && " + login),
                           100, 30);
        expect_refused_session(s);

        std::string out;
        rig::run("find " + shell_quote(tree) + " -mindepth 2", &out);
        EXPECT_EQ(out, "") << "written into the refused tree";
        std::string log = g.log(account).substr(log_before.size());
        EXPECT_NE(log.find("Recording is not available: " + rig::get("LOG_DIR") + c.directory + ": " + c.fault),
                  std::string::npos)
            << log;
    }
}

}  // namespace

namespace {

// A log tree whose file system is full ends each session that cannot be
// recorded, never the login: the user reads why under the server's banner,
// comes back to the menu, and the login ends on record with every row
// closed. The tree is swapped in for this login alone, in a mount namespace
// of its own.
TEST_F(gateway_recordings, a_full_log_tree_ends_the_session_and_keeps_the_login)
{
    if (!rig::mount_namespaces())
        GTEST_SKIP() << "no mount namespaces here";
    g.grant({"allow_mexec"});
    add_server(2, "web-2", 1);
    add_list(1, "Mlist", "Both webs", {1, 2});
    const std::string log = shell_quote(rig::get("LOG_DIR"));
    const std::string full_tree = "mount -t tmpfs -o size=64k,mode=750 krsh-full " + log + " && chgrp krsh " + log +
                                  " && (cd " + log + " && install -d -o root -g krsh -m 1770 input full output copy" +
                                  " && { dd if=/dev/zero of=filler bs=4k 2>/dev/null; true; })";
    struct road_case {
        const char *what;
        bool parallel;
        size_t sessions;
    };
    const road_case roads[] = {
        {"a login from the server menu", false, 1},
        {"a command of the parallel shell", true, 2},
    };
    for (const auto &c : roads) {
        SCOPED_TRACE(c.what);
        g.sql("DELETE FROM kr_gwactivity_logs; DELETE FROM kr_authlogs; DELETE FROM kr_serveractivity_logs; "
              "DELETE FROM kr_sshlogs");
        hand_over();
        auto s = start_direct(100, 30, "C.UTF-8", full_tree);
        if (c.parallel) {
            ASSERT_TRUE(s->wait_for("GROUPS [Normal / ]")) << s->capture();
            s->keys({"F7"});
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for("[list:Mlist]#")) << s->capture();
            s->keys({"-l", "echo rec-$((6*7))"});
            s->keys({"Enter"});
            // both servers' banners say so, then the prompt is back
            std::string screen;
            for (int i = 0; i < 1200; ++i) {
                screen = s->capture();
                size_t first = screen.find("Log error.");
                size_t second = first == std::string::npos ? first : screen.find("Log error.", first + 1);
                if (second != std::string::npos && screen.find("[list:Mlist]#", second) != std::string::npos)
                    break;
                usleep(50000);
            }
            ASSERT_NE(screen.find("[list:Mlist]#", screen.rfind("Log error.")), std::string::npos) << screen;
            s->keys({"-l", "exit"});
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for("MEXEC [Normal / ]")) << s->capture();
        } else {
            to_servers(*s);
            s->keys({"Enter"});
            ASSERT_TRUE(s->wait_for("Log error.")) << s->capture();
            ASSERT_TRUE(s->wait_for("Press any key to continue...")) << s->capture();
            s->keys({"x"});
            ASSERT_TRUE(s->wait_for(server_menu)) << s->capture();
        }
        EXPECT_EQ(s->capture().find("rec-42"), std::string::npos) << s->capture();
        s->keys({"!"});
        EXPECT_EQ(s->wait_exit(), 0) << s->capture();

        EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "SUCCESS: done");
        EXPECT_EQ(g.rows("SELECT CONCAT(type, '|', status) FROM kr_authlogs ORDER BY id").back(), "logout|success");
        EXPECT_EQ(g.rows("SELECT status FROM kr_serveractivity_logs"),
                  std::vector<std::string>(c.sessions, "FAILED: Recording failed"));
        EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_sshlogs WHERE status<>'end'"), "0");
    }
}

}  // namespace
