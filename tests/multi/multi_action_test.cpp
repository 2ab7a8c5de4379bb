// Multi-server actions run by multi_action_driver on a pty, as the menu
// starts them, against the target daemons: the parallel shell, the
// one-by-one walk, the copy prompts, an empty selection and the worker
// queue.
#include "session/session_support.h"

#include "memory_cap.h"

#include "multi/multi_action.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

std::string driver_path()
{
    std::string bin = KRSH_BINARY;
    return bin.substr(0, bin.rfind('/')) + "/tests/multi_action_driver";
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(run_id, tag_name_user_and_base62_time)
{
    struct id_case {
        int group;
        const char *name;
        int user;
        time_t when;
        const char *expected;
    };
    const id_case table[] = {
        {12, "Web Servers", 12, 1733220030, "gWebServers121tIPhm"},
        {0, "All servers", 1, 1733220030, "gAllservers11tIPhm"},
        {-1, " My  List ", 3, 61, "mMyList3z"},
        {-1, "tab\there", 7, 62, "mtab\there710"},
        {5, "x", -2, 0, "gx-2"},
    };
    for (const id_case &c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(multi_run_id(multi_run_tag(c.group, c.name), c.user, c.when), c.expected);
    }
}

const char *const group_prompt = "[group:Web Servers]#";

class multi_action : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_RIG();
        db = std::make_unique<rig::test_database>();
        sql("INSERT INTO `__PREFIX__users` (`id`, `username`, `usergroup_id`, `status`) VALUES (" +
            std::to_string(user_id) + ", 'gw_multi', 2, 1)");
        add_group(10, "Web Servers");
        setting("cmd_ctrl", "0");
        preference("mexec_history", "50");
    }

    void sql(const std::string &statement) { db->exec(db->p(statement)); }
    std::string value(const std::string &query) { return db->value(db->p(query)); }

    void setting(const std::string &name, const std::string &v)
    {
        sql("REPLACE INTO `__PREFIX__settings` (`name`, `value`) VALUES ('" + name + "', '" + v + "')");
    }
    void preference(const std::string &name, const std::string &v)
    {
        sql("INSERT INTO `__PREFIX__preferences` (`user_id`, `name`, `value`) VALUES (" + std::to_string(user_id) +
            ", '" + name + "', '" + v + "')");
    }
    void add_group(int id, const std::string &name)
    {
        sql("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (" + std::to_string(id) + ", '" + name +
            "'); INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`) VALUES (2, " +
            std::to_string(id) + ")");
    }
    // A server on the target daemon that takes the gateway's key.
    void add_server(int id, const std::string &name, int group = 10, const std::string &columns = "")
    {
        sql("INSERT INTO `__PREFIX__servers` SET `id`=" + std::to_string(id) + ", `name`='" + name +
            "', `servergroup_id`=" + std::to_string(group) +
            ", `ssh_port`=" + std::to_string(rig::target_int("TARGET_PK_PORT")) + ", `ssh_user`='" +
            rig::target("TARGET_USER") + "', `use_dns`='N'" + (columns.empty() ? "" : ", " + columns) +
            "; INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (" + std::to_string(id) +
            ", '127.0.0.1', 1)");
    }
    void add_list(int id, const std::string &name, const std::vector<int> &servers)
    {
        std::string s = "INSERT INTO `__PREFIX__mexeclists` (`id`, `user_id`, `name`, `public`) VALUES (" +
                        std::to_string(id) + ", 0, '" + name + "', 'Y');";
        for (int server : servers)
            s += "INSERT INTO `__PREFIX__mexeclist_servers` (`mexeclist_id`, `server_id`) VALUES (" +
                 std::to_string(id) + ", " + std::to_string(server) + ");";
        sql(s);
    }

    // Starts the action; the test then plays the user.
    void start(int group, const std::string &name, int mode = 0, int interactive = 0, int server = 0,
               bool closed_input = false)
    {
        std::vector<std::string> args = {driver_path(),
                                          "--socket", db->socket(),
                                          "--db", db->name(),
                                          "--prefix", db->prefix(),
                                          "--rig-env", rig::dir() + "/rig.env",
                                          "--user", "gw_multi",
                                          "--log", tmp.file("krsh.log"),
                                          "--home", home.path(),
                                          "--group", std::to_string(group),
                                          "--name", name,
                                          "--mode", std::to_string(mode),
                                          "--interactive", std::to_string(interactive)};
        if (server) {
            args.push_back("--server");
            args.push_back(std::to_string(server));
        }
        child = std::make_unique<st::pty_child>();
        child->start(
            [args, closed_input, limit = file_size_limit, files = open_files, full = log_tree_full]() mutable {
                if (full && !st::full_log_tree())
                    return 91;
                if (closed_input) {
                    int null = open("/dev/null", O_RDONLY);
                    dup2(null, 0);
                }
                if (limit > 0) {
                    // a write past the limit fails as on a full disk
                    signal(SIGXFSZ, SIG_IGN);
                    rlimit small = {limit, limit};
                    setrlimit(RLIMIT_FSIZE, &small);
                }
                if (files.rlim_cur > 0 && setrlimit(RLIMIT_NOFILE, &files) != 0)
                    return 92;
                std::vector<char *> argv;
                for (auto &a : args)
                    argv.push_back(a.data());
                argv.push_back(nullptr);
                execv(argv[0], argv.data());
                return 127;
            },
            tmp.file("driver.log"));
    }

    // Waits for the action to return and the driver to end.
    void expect_return()
    {
        EXPECT_TRUE(child->wait_for("ACTION RETURNED")) << tail();
        EXPECT_EQ(child->wait_exit(60), 0) << rig::read_all(tmp.file("driver.log"));
    }

    // Runs `command` once on the group Web Servers (web-a, web-b, ...) and
    // leaves the action: at the parallel prompt, or for a confined user at
    // the virtual shell of the walk's first server. `run`: what was shown
    // until the prompt came back.
    void run_once(bool jail, const std::string &command, std::string &run)
    {
        const std::string prompt = jail ? "[web-a]#" : group_prompt;
        if (jail) {
            start(10, "Web Servers", 0, 1);
            ASSERT_TRUE(child->wait_for("Login to server (web-a)? [y/s/x]: ")) << tail();
            child->send("y");
        } else {
            start(10, "Web Servers");
        }
        ASSERT_TRUE(child->wait_for(prompt, 60)) << tail();
        child->send(command + "\r");
        ASSERT_TRUE(child->wait_for(prompt, 90)) << tail();
        run = shown();
        child->send("exit\r");
        if (jail) {
            ASSERT_TRUE(child->wait_for("Continue to next server (web-b)? [y/s/x]: ", 60)) << tail();
            child->send("x");
        }
        expect_return();
    }

    // One copy from every server of the group Web Servers at the copy
    // prompts; the action is then left.
    void copy_from_group(const std::string &source, const std::string &destination)
    {
        start(10, "Web Servers", 2);
        ASSERT_TRUE(child->wait_for("[Source file]>")) << tail();
        child->send(source + "\r");
        ASSERT_TRUE(child->wait_for("[Destination file]>")) << tail();
        child->send(destination + "\r");
        // still a copy from the group once every server is done
        ASSERT_TRUE(child->wait_for("Secure copy from group: Web Servers.", 120)) << tail();
        ASSERT_TRUE(child->wait_for("[Source file]>")) << tail();
        child->send("exit\r");
        expect_return();
    }

    std::string shown() const { return child->output(); }
    std::string tail() const
    {
        const std::string &o = child->output();
        return o.size() > 2000 ? o.substr(o.size() - 2000) : o;
    }
    std::string error_log() const { return rig::read_all(tmp.file("krsh.log")); }
    int sessions_of(int server)
    {
        return std::stoi(value("SELECT COUNT(*) FROM `__PREFIX__serveractivity_logs` WHERE `server_id`=" +
                               std::to_string(server)));
    }
    int sessions() { return std::stoi(value("SELECT COUNT(*) FROM `__PREFIX__serveractivity_logs`")); }

    const int user_id = 31;
    // the size past which no file of the action can grow; 0: none
    rlim_t file_size_limit = 0;
    // the action's open files limit, soft and hard; 0: the test's own
    rlimit open_files = {0, 0};
    // the action's log tree is on a full file system
    bool log_tree_full = false;
    std::unique_ptr<rig::test_database> db;
    rig::temp_dir tmp;
    rig::temp_dir home;
    std::unique_ptr<st::pty_child> child;
};

TEST_F(multi_action, parallel_shell_runs_each_line_on_every_server_under_its_banner)
{
    add_server(101, "web-a");
    add_server(102, "web-b");
    add_server(103, "web-c");
    add_server(104, "web-otp", 10, "`keep_password`='O'");
    // an entry the virtual shell left in the shared history file
    home.write(".history", "#1700000000\nuname -r\n");

    start(10, "Web Servers");
    ASSERT_TRUE(child->wait_for(group_prompt)) << tail();
    child->send("echo out-$((6*7))\r");
    ASSERT_TRUE(child->wait_for(group_prompt, 90)) << tail();
    std::string run = shown();
    child->send("mxhistory\r");
    ASSERT_TRUE(child->wait_for("): mxhistory")) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    child->send(std::string(16385, 'x') + "\r");
    ASSERT_TRUE(child->wait_for("Sorry, command is too long.", 60)) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    child->send("logout\r");
    expect_return();

    // every server's output is one block after its own banner; the
    // one-time-password server is skipped with a banner of its own
    EXPECT_EQ(occurrences(run, "out-42"), 3u) << run;
    for (const char *name : {"web-a", "web-b", "web-c"}) {
        size_t banner = run.find(name);
        ASSERT_NE(banner, std::string::npos) << name << "\n" << run;
        size_t output = run.find("out-42", banner);
        ASSERT_NE(output, std::string::npos) << name;
        std::string between = run.substr(banner, output - banner);
        for (const char *other : {"web-a", "web-b", "web-c", "web-otp"}) {
            if (std::string(other) != name) {
                EXPECT_EQ(between.find(other), std::string::npos) << name << " / " << other << "\n" << run;
            }
        }
    }
    EXPECT_NE(run.find("Skipping server configured with one time password"), std::string::npos) << run;
    EXPECT_EQ(sessions_of(104), 0);
    for (int id : {101, 102, 103})
        EXPECT_EQ(sessions_of(id), 1) << id;
    EXPECT_EQ(error_log().find("one at a time"), std::string::npos) << error_log();
    EXPECT_NE(error_log().find("Running on 4 server(s), 4 at a time\n"), std::string::npos) << error_log();

    // the three output files carry the same run id
    auto ids = db->rows(db->p("SELECT DISTINCT `mexecid` FROM `__PREFIX__sshlogs`"));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].rfind("gWebServers" + std::to_string(user_id), 0), 0u) << ids[0];

    // the history is shared: the old entry first, numbered from 0
    EXPECT_TRUE(std::regex_search(shown(), std::regex("[\r\n]0 \\([^)]*2023\\): uname -r"))) << shown();
    EXPECT_TRUE(std::regex_search(shown(), std::regex("[\r\n]1 \\([^)]*\\): echo out-\\$\\(\\(6\\*7\\)\\)")));
    std::string history = rig::read_all(home.file(".history"));
    EXPECT_TRUE(std::regex_search(history, std::regex("#\\d+\nmxhistory\n"))) << history;
    EXPECT_NE(history.find("\nlogout\n"), std::string::npos) << history;
}

TEST_F(multi_action, one_ctrl_c_stops_every_server_of_a_run)
{
    add_server(171, "web-a");
    add_server(172, "web-b");
    start(10, "Web Servers");
    ASSERT_TRUE(child->wait_for(group_prompt)) << tail();
    child->send("sleep 600; echo never-$((1+1))\r");
    // both commands are running once both sessions have their output files
    for (int i = 0; i < 600 && value("SELECT COUNT(*) FROM `__PREFIX__sshlogs` WHERE `type`='output'") != "2"; ++i)
        child->pump(100);
    child->send("\x03");
    ASSERT_TRUE(child->wait_for(group_prompt, 120)) << tail();
    // the flag is cleared with the run: the next line runs everywhere
    child->send("echo again-$((1+1))\r");
    ASSERT_TRUE(child->wait_for(group_prompt, 90)) << tail();
    child->send("exit\r");
    expect_return();
    EXPECT_EQ(occurrences(shown(), "never-2"), 0u) << shown();
    EXPECT_EQ(occurrences(shown(), "again-2"), 2u) << shown();
}

// A command whose output cannot be kept (a file size limit here, as a full
// disk would do) ends on record on each road: the server's row says the
// recording failed, the file's row is ended, and the message stays on the
// terminal after that server's banner and output, not cut into by the
// other server's block. Only the first server says enough to reach the
// limit; the second one's command ends as usual.
TEST_F(multi_action, a_command_whose_output_cannot_be_kept_ends_on_record)
{
    const std::string big_port = std::to_string(rig::target_int("TARGET_PK_PORT"));
    const std::string command =
        "case \"$SSH_CONNECTION\" in *' " + big_port + "') seq 1 40000;; *) echo fine-$((2+3));; esac";
    add_server(201, "web-a");
    add_server(202, "web-b");
    sql("UPDATE `__PREFIX__servers` SET `ssh_port`=" + std::to_string(rig::target_int("TARGET_ALL_PORT")) +
        " WHERE `id`=202");
    file_size_limit = 64 * 1024;
    struct road_case {
        const char *road;
        int jail;
        const char *threads;  // mexec_concurrency
        const char *log_ssh;
        const char *shown;
        const char *logged;
        const char *file;  // the sshlogs type of the file that took no more
    };
    const road_case table[] = {
        {"parallel", 0, "2", "0", "Error writing to output file: (27) File too large",
         "Error writing to output file: (27) File too large\n", "output"},
        {"one by one", 0, "1", "0", "Error writing to output file: (27) File too large",
         "Error writing to output file: (27) File too large\n", "output"},
        {"virtual shell", 1, "2", "3", "Log error.", "Could not write to SSH output log: (27) File too large\n",
         "full"},
    };
    for (const road_case &c : table) {
        SCOPED_TRACE(c.road);
        sql("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__sshlogs`; UPDATE "
            "`__PREFIX__users` SET `jail`=" +
            std::to_string(c.jail) + " WHERE `id`=" + std::to_string(user_id));
        setting("mexec_concurrency", c.threads);
        setting("log_ssh", c.log_ssh);
        rig::run("truncate -s 0 " + rig::shell_quote(tmp.file("krsh.log")));
        std::string run;
        run_once(c.jail, command, run);
        if (HasFatalFailure())
            return;
        if (!c.jail) {
            EXPECT_NE(run.find("fine-5"), std::string::npos) << tail();
        }

        EXPECT_EQ(occurrences(run, c.shown), 1u) << tail();
        // after web-a's banner (the virtual shell shows none) and its output
        size_t a = run.find(c.jail ? "[web-a]#" : "\033[0;37;44mweb-a");
        size_t message = a == std::string::npos ? a : run.find(c.shown, a);
        EXPECT_NE(message, std::string::npos);
        if (message != std::string::npos) {
            EXPECT_NE(run.substr(a, message - a).find("\n1000"), std::string::npos);
            EXPECT_EQ(run.substr(a, message - a).find("web-b"), std::string::npos);
        }
        EXPECT_NE(error_log().find(c.logged), std::string::npos) << error_log();

        EXPECT_EQ(value("SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE `server_id`=201"),
                  "FAILED: Recording failed");
        EXPECT_EQ(value("SELECT `status` FROM `__PREFIX__sshlogs` WHERE `server_id`=201 AND `type`='" +
                        std::string(c.file) + "'"),
                  "end");
        if (!c.jail) {
            EXPECT_EQ(value("SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE `server_id`=202"),
                      "SUCCESS: done");
        }
    }
}

// A command whose recording cannot be opened (the log tree's file system
// is full, or the database refuses the file's row) ends on record on each
// road, and the action goes on: the command never reaches the server, the
// server's row says the recording failed under a banner that says so, and
// the prompt comes back.
TEST_F(multi_action, a_command_that_cannot_be_recorded_ends_and_the_action_goes_on)
{
    rig::temp_dir shared;
    rig::run("chmod 777 " + rig::shell_quote(shared.path()));
    const std::string marker = shared.file("ran");
    const std::string command = "touch " + marker + "; echo ran-$((4+4))";
    add_server(211, "web-a");
    add_server(212, "web-b");
    setting("log_ssh", "2");
    struct record_case {
        const char *what;
        int jail;
        const char *threads;  // mexec_concurrency
        bool tree_full;       // else the file's row is refused
    };
    const record_case table[] = {
        {"parallel, full log tree", 0, "2", true},
        {"one by one, full log tree", 0, "1", true},
        {"virtual shell, full log tree", 1, "2", true},
        {"parallel, file row refused", 0, "2", false},
        {"one by one, file row refused", 0, "1", false},
        {"virtual shell, file row refused", 1, "2", false},
    };
    for (const record_case &c : table) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__sshlogs`; UPDATE "
            "`__PREFIX__users` SET `jail`=" +
            std::to_string(c.jail) + " WHERE `id`=" + std::to_string(user_id));
        setting("mexec_concurrency", c.threads);
        log_tree_full = c.tree_full;
        if (!c.tree_full)
            sql("CREATE TRIGGER `__PREFIX__refuse_files` BEFORE INSERT ON `__PREFIX__sshlogs` FOR EACH ROW "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
        std::string run;
        run_once(c.jail, command, run);
        if (HasFatalFailure())
            return;
        if (!c.tree_full)
            sql("DROP TRIGGER `__PREFIX__refuse_files`");

        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran unrecorded";
        EXPECT_EQ(run.find("ran-8"), std::string::npos) << tail();
        std::vector<int> servers = {211};
        if (!c.jail)
            servers.push_back(212);
        for (int id : servers) {
            SCOPED_TRACE(id);
            std::string name = id == 211 ? "web-a" : "web-b";
            size_t banner = run.find("\033[0;37;44m" + name);
            ASSERT_NE(banner, std::string::npos) << tail();
            EXPECT_NE(run.find("Log error.", banner), std::string::npos) << tail();
            EXPECT_EQ(value("SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE `server_id`=" +
                            std::to_string(id)),
                      "FAILED: Recording failed");
        }
        // whatever file was begun is ended
        EXPECT_EQ(value("SELECT COUNT(*) FROM `__PREFIX__sshlogs` WHERE `status`<>'end'"), "0");
    }
}

// Without a time-out a target that takes the connection and never speaks
// holds its worker only for the floor of the library's time-out, and a
// switch prompt that never comes holds it until Ctrl-C; the other server's
// output is shown and the prompt comes back either way.
TEST_F(multi_action, no_time_out_never_holds_a_run_for_ever)
{
    setting("timeout", "0");
    sockaddr_in a;
    int silent = st::loopback_listener(8, &a);
    ASSERT_GE(silent, 0);
    struct stuck_case {
        const char *what;
        std::string columns;  // of the server that never answers
        bool ctrl_c;
        const char *shown;
    };
    const stuck_case table[] = {
        {"silent target", "`ssh_port`=" + std::to_string(ntohs(a.sin_port)), false, "Failed to establish SSH session"},
        {"switch prompt that never comes", "`switch_sudo`='Y', `prompt1`='never-shown-prompt'", true, ""},
    };
    add_server(191, "web-ok");
    for (const stuck_case &c : table) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM `__PREFIX__servers` WHERE `id`=192; DELETE FROM `__PREFIX__serveractivity_logs`");
        add_server(192, "web-stuck");
        sql("UPDATE `__PREFIX__servers` SET " + c.columns + " WHERE `id`=192");
        start(10, "Web Servers");
        ASSERT_TRUE(child->wait_for(group_prompt)) << tail();
        child->send("echo ok-$((1+1))\r");
        ASSERT_TRUE(child->wait_for("ok-2", 90)) << tail();
        if (c.ctrl_c) {
            // the stuck session waits in its dialogue once its shell runs
            for (int i = 0; i < 600 && value("SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE "
                                             "`server_id`=192") != "SUCCESS";
                 ++i)
                child->pump(100);
            child->send("\x03");
        }
        ASSERT_TRUE(child->wait_for(group_prompt, 120)) << tail();
        EXPECT_NE(shown().find(c.shown), std::string::npos) << tail();
        child->send("exit\r");
        expect_return();
        EXPECT_EQ(sessions_of(191), 1);
    }
    close(silent);
}

// A run on more servers at once than the open files limit leaves room for
// (an administrator's pam_limits nofile, a service's LimitNOFILE) runs
// every server to its end on record, fewer at a time, and the action goes
// on. The shell raises its soft limit within the hard one as far as the
// run needs, for the run only; krsh.log says when the limit lowered the
// number of workers.
TEST_F(multi_action, a_run_wider_than_the_open_files_limit_runs_every_server)
{
    // four target daemons share the sessions: none sees more at once than
    // it accepts before authentication
    const char *const ports[] = {"TARGET_PK_PORT", "TARGET_ALL_PORT", "TARGET_PKPW_PORT", "TARGET_OTHERKEY_PORT"};
    const int servers = 24;
    for (int i = 0; i < servers; ++i) {
        add_server(400 + i, "node-" + std::to_string(i));
        sql("UPDATE `__PREFIX__servers` SET `ssh_port`=" + std::to_string(rig::target_int(ports[i % 4])) +
            " WHERE `id`=" + std::to_string(400 + i));
    }
    setting("log_ssh", "2");
    struct limit_case {
        const char *what;
        int mode;  // 0 a command, 2 a download
        rlimit files;
        bool lowered;  // the run goes fewer at a time than its servers
    };
    const limit_case table[] = {
        {"command, soft and hard limit 64", 0, {64, 64}, true},
        {"download, soft and hard limit 64", 2, {64, 64}, true},
        {"command, soft limit 64 under a hard limit of 4096", 0, {64, 4096}, false},
    };
    const std::regex lowered(
        "Open files limit 64 \\(\\d+ in use\\) leaves room for (\\d+) of 24 servers at a time\n");
    for (const limit_case &c : table) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__sshlogs`; DELETE FROM "
            "`__PREFIX__scplogs`");
        rig::run("truncate -s 0 " + rig::shell_quote(tmp.file("krsh.log")));
        open_files = c.files;
        start(10, "Web Servers", c.mode);
        const std::string prompt = c.mode == 0 ? group_prompt : "[Source file]>";
        ASSERT_TRUE(child->wait_for(prompt)) << tail();
        if (c.mode == 0) {
            child->send("echo once-$((1+1))\r");
        } else {
            child->send("/etc/hostname\r");
            ASSERT_TRUE(child->wait_for("[Destination file]>")) << tail();
            child->send("got\r");
            ASSERT_TRUE(child->wait_for("Secure copy from group: Web Servers.", 120)) << tail();
        }
        ASSERT_TRUE(child->wait_for(prompt, 120)) << tail();
        // the run's own limit is given back
        std::string limits = rig::read_all("/proc/" + std::to_string(child->pid()) + "/limits");
        EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +" + std::to_string(c.files.rlim_cur) +
                                                         " +" + std::to_string(c.files.rlim_max) + " ")))
            << limits;
        std::string run = shown();
        child->send("exit\r");
        expect_return();

        if (c.mode == 0) {
            EXPECT_EQ(occurrences(run, "once-2"), static_cast<size_t>(servers)) << tail();
        } else {
            EXPECT_EQ(value("SELECT COUNT(*) FROM `__PREFIX__scplogs` WHERE `status`='Completed'"),
                      std::to_string(servers));
        }
        for (int i = 0; i < servers; ++i)
            EXPECT_EQ(value("SELECT `status` FROM `__PREFIX__serveractivity_logs` WHERE `server_id`=" +
                            std::to_string(400 + i)),
                      "SUCCESS: done")
                << i;
        EXPECT_EQ(value("SELECT COUNT(*) FROM `__PREFIX__sshlogs` WHERE `status`<>'end'"), "0");
        std::string log = error_log();
        std::smatch m;
        if (c.lowered) {
            ASSERT_TRUE(std::regex_search(log, m, lowered)) << log;
            EXPECT_GE(std::stoi(m[1]), 2) << log;
            EXPECT_LT(std::stoi(m[1]), servers) << log;
            EXPECT_NE(log.find("Running on 24 server(s), " + m[1].str() + " at a time\n"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(std::regex_search(log, m, lowered)) << log;
            EXPECT_NE(log.find("Running on 24 server(s), 24 at a time\n"), std::string::npos) << log;
        }
    }
}

TEST_F(multi_action, exit_words_and_end_of_input_leave_the_prompt)
{
    add_server(111, "web-a");
    for (const char *word : {"exit", "logout", "quit", "  exit  ", "\x04"}) {
        SCOPED_TRACE(word);
        start(10, "Web Servers");
        ASSERT_TRUE(child->wait_for(group_prompt)) << tail();
        child->send(std::string(word) + (word[0] == '\x04' ? "" : "\r"));
        expect_return();
    }
    EXPECT_EQ(sessions(), 0);
}

TEST_F(multi_action, dangerous_and_refused_lines_do_not_run)
{
    add_server(121, "web-a");
    setting("cmd_ctrl", "1");
    setting("cmd_guard", "1");
    // an allow-list with one rule: lines starting with echo
    std::string rule;
    rig::run("printf '%s' '^echo ' | base64 -w0", &rule);
    sql("INSERT INTO `__PREFIX__commandgroups` (`id`, `name`) VALUES (5, 'echo only');"
        "INSERT INTO `__PREFIX__commands` (`id`, `name`, `regex`, `hashed`) VALUES (7, 'echo', '" +
        rule + "', 'N');"
        "INSERT INTO `__PREFIX__commandgroup_commands` (`commandgroup_id`, `command_id`) VALUES (5, 7);"
        "UPDATE `__PREFIX__users` SET `commandgroup_id`=5, `command_guard_type`='A' WHERE `id`=" +
        std::to_string(user_id));

    start(10, "Web Servers");
    ASSERT_TRUE(child->wait_for(group_prompt)) << tail();
    child->send("rm -rf /\r");
    ASSERT_TRUE(child->wait_for("Sorry, this command is dangerous!")) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    child->send("id\r");
    ASSERT_TRUE(child->wait_for("Sorry, this command is not allowed!")) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    // a line that history expansion makes longer than a line may be
    child->send(std::string(9000, 'x') + "\r");
    ASSERT_TRUE(child->wait_for("Sorry, this command is not allowed!", 60)) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    child->send("!! !!\r");
    ASSERT_TRUE(child->wait_for("Sorry, command is too long.", 60)) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    EXPECT_EQ(sessions(), 0);
    child->send("echo allowed-$((2+2))\r");
    ASSERT_TRUE(child->wait_for("allowed-4", 90)) << tail();
    ASSERT_TRUE(child->wait_for(group_prompt));
    child->send("exit\r");
    expect_return();
    EXPECT_EQ(sessions(), 1);
}

// The parallel prompt and the copy prompts hold no more than a line, as
// the virtual shell does: history expansion is measured before it is made
// (`!#` repeats the line so far), and a line typed on past the bound is left
// out with a word and refused. The action's memory is watched from outside
// and capped.
TEST_F(multi_action, prompts_hold_no_more_than_a_line)
{
    add_server(141, "web-a");
    home.write("upload.txt", "data");
    std::string doubling = "echo aaaaaaaa";
    for (int i = 0; i < 26; ++i)
        doubling += "!#";
    const std::string past(16384 + 100, 'b');
    const char *const left_out = "what follows is left out";
    struct prompt_case {
        const char *name;
        int mode;
        std::string source;  // a copy's source, typed first
        std::string keys;
        std::vector<const char *> shown;
    };
    const prompt_case table[] = {
        {"parallel prompt, history expansion that doubles the line", 0, "", doubling + "\r",
         {"Sorry, command is too long."}},
        {"copy source typed on past the bound", 2, "", past + "\r", {left_out, "Sorry, file path is too long."}},
        {"copy destination typed on past the bound", 1, "upload.txt\r", past + "\r",
         {left_out, "Sorry, file path is too long."}},
    };
    for (const prompt_case &c : table) {
        SCOPED_TRACE(c.name);
        start(10, "Web Servers", c.mode);
        ASSERT_TRUE(child->wait_for(c.mode == 0 ? group_prompt : "[Source file]>")) << tail();
        if (!c.source.empty()) {
            child->send(c.source);
            ASSERT_TRUE(child->wait_for("[Destination file]>")) << tail();
        }
        const pid_t driver = child->pid();
        rig::memory_cap cap([driver] { return driver; }, rig::resident_bytes(driver) + 256u * 1024 * 1024);
        child->send(c.keys);
        for (const char *text : c.shown)
            ASSERT_TRUE(child->wait_for(text, 120)) << tail();
        EXPECT_FALSE(cap.exceeded());
        child->send("exit\r");
        expect_return();
    }
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(rig::read_all(home.file(".history")).find("!#"), std::string::npos);
}

TEST_F(multi_action, one_by_one_walk_asks_before_each_server)
{
    add_server(131, "walk-a");
    add_server(132, "walk-b");
    add_server(133, "walk-c");
    add_server(134, "walk-d");

    start(10, "Web Servers", 0, 1);
    ASSERT_TRUE(child->wait_for("Login to server (walk-a)? [y/s/x]: ")) << tail();
    child->send("q");
    ASSERT_TRUE(child->wait_for("Invalid option.")) << tail();
    ASSERT_TRUE(child->wait_for("Login to server (walk-a)? [y/s/x]: ")) << tail();
    child->send("y");
    ASSERT_TRUE(child->wait_for(rig::target("TARGET_USER_PROMPT"), 60)) << tail();
    child->send("exit\r");
    ASSERT_TRUE(child->wait_for("Continue to next server (walk-b)? [y/s/x]: ", 60)) << tail();
    child->send("S\r");
    ASSERT_TRUE(child->wait_for("Skipping walk-b ...")) << tail();
    ASSERT_TRUE(child->wait_for("Continue to next server (walk-c)? [y/s/x]: ")) << tail();
    child->send("x");
    expect_return();

    // the Enter after 'S' was discarded, not taken as the next answer
    EXPECT_EQ(occurrences(shown(), "Invalid option."), 1u) << shown();
    EXPECT_EQ(shown().find("walk-d"), std::string::npos);
    EXPECT_EQ(sessions_of(131), 1);
    EXPECT_EQ(sessions(), 1);
}

TEST_F(multi_action, one_by_one_walk_ends_when_the_input_ends)
{
    add_server(141, "walk-a");
    start(10, "Web Servers", 0, 1, 0, true);
    ASSERT_TRUE(child->wait_for("Login to server (walk-a)? [y/s/x]: ")) << tail();
    expect_return();
    EXPECT_EQ(occurrences(shown(), "[y/s/x]"), 1u) << shown();
    EXPECT_EQ(sessions(), 0);
}

TEST_F(multi_action, copy_prompts_refuse_bad_paths)
{
    add_server(151, "web-a");
    home.write("up.txt", "upload me\n");
    ASSERT_EQ(mkfifo(home.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", home.file("link-to-fifo").c_str()), 0);
    ASSERT_EQ(mkdir(home.file("sub").c_str(), 0755), 0);
    std::string long_name(300, 'n');
    // the longest name whose local path (home, "/", name) fits in 255
    // characters; one more and the path would have to be cut to a name
    // that exists
    const std::string fits(254 - home.path().size(), 'f');
    home.write(fits, "longest\n");
    struct copy_case {
        int mode;
        int server;
        const char *header;
        // typed lines and what each must show
        std::vector<std::pair<std::string, std::string>> steps;
    };
    const copy_case table[] = {
        {1, 0, "Secure copy to group: Web Servers. [Enter the source file path relative to ",
         {{"../up.txt", "Sorry, file path should not contain '..'"},
          {"a..b", "Sorry, file path should not contain '..'"},
          {long_name, "Sorry, file path is too long."},
          {"missing.txt", "Cannot open source file ("},
          // nothing but a regular file, and the prompt never waits on one
          {"fifo", "Not a regular file"},
          {"link-to-fifo", "Not a regular file"},
          {"sub", "Is a directory"},
          {fits + "z", "Sorry, file path is too long."},
          {fits, "[Destination file]>"},
          {"abort", "[Source file]>"},
          {"up.txt", "[Destination file]>"},
          {"   ", "Destination file should be specified."},
          {"tmp/x", "Destination file needs absolute path (starting with '/')."},
          {"/tmp/", "Destination should be a file, not a directory."},
          {"quit", "Destination file needs absolute path"},
          {"abort", "[Source file]>"},
          {"up.txt", "[Destination file]>"},
          {"exit", "ACTION RETURNED"}}},
        {2, 0, "Secure copy from group: Web Servers. [Enter the destination file path relative to ",
         {{"etc/hostname", "Source file needs absolute path (starting with '/')."},
          {"/etc/", "Source should be a file, not a directory."},
          {"/etc/../etc/hostname", "Sorry, file path should not contain '..'"},
          {"/etc/hostname", "[Destination file]>"},
          {"abort", "[Source file]>"},
          {"/etc/hostname", "[Destination file]>"},
          // the download stays under the home directory
          {"../escaped", "Sorry, file path should not contain '..'"},
          {"sub/../../escaped", "Sorry, file path should not contain '..'"},
          {"\x04", "[Source file]>"},
          {"quit", "ACTION RETURNED"}}},
        {1, 151, "Secure copy to server: web-a. [Enter the source file path relative to ",
         {{"up.txt", "[Destination file]>"}, {"exit", "ACTION RETURNED"}}},
    };
    for (const copy_case &c : table) {
        SCOPED_TRACE(c.header);
        start(10, c.server ? "web-a" : "Web Servers", c.mode, 0, c.server);
        ASSERT_TRUE(child->wait_for(std::string(c.header) + home.path() + "]")) << tail();
        ASSERT_TRUE(child->wait_for("[Source file]>")) << tail();
        for (const auto &[typed, expected] : c.steps) {
            SCOPED_TRACE(typed.substr(0, 40));
            child->send(typed + (typed == "\x04" ? "" : "\r"));
            ASSERT_TRUE(child->wait_for(expected)) << tail();
        }
        EXPECT_EQ(child->wait_exit(60), 0);
    }
    EXPECT_EQ(sessions(), 0);
}

TEST_F(multi_action, copies_from_every_server_and_to_one_server)
{
    add_server(181, "web-a");
    add_server(182, "web-b");
    home.write("up.txt", "upload me\n");
    std::string target_file = "/tmp/krt-multi-" + std::to_string(getpid()) + ".txt";
    setting("mexec_concurrency", "1");

    copy_from_group("/etc/hostname", "got");
    std::string listing;
    rig::run("ls " + rig::shell_quote(home.path()), &listing);
    EXPECT_TRUE(std::regex_search(listing, std::regex("(^|\n)got_web-a~"))) << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex("(^|\n)got_web-b~"))) << listing;

    start(10, "web-b", 1, 0, 182);
    ASSERT_TRUE(child->wait_for("[Source file]>")) << tail();
    child->send("up.txt\r");
    ASSERT_TRUE(child->wait_for("[Destination file]>")) << tail();
    child->send(target_file + "\r");
    ASSERT_TRUE(child->wait_for("[Source file]>", 90)) << tail();
    child->send("exit\r");
    expect_return();
    EXPECT_EQ(rig::read_all(target_file), "upload me\n");
    EXPECT_EQ(sessions_of(181), 1);
    EXPECT_EQ(sessions_of(182), 2);
    // the log says why each run went one server at a time
    EXPECT_NE(error_log().find("Running on 2 server(s) one at a time: the setting mexec_concurrency is 1\n"),
              std::string::npos)
        << error_log();
    EXPECT_NE(error_log().find("Running on 1 server(s) one at a time: a single server\n"), std::string::npos)
        << error_log();
    unlink(target_file.c_str());
}

TEST_F(multi_action, parallel_download_from_servers_of_one_name_keeps_every_file)
{
    for (int i = 0; i < 4; ++i)
        add_server(191 + i, "twin");
    setting("mexec_concurrency", "4");

    copy_from_group("/etc/hostname", "got");

    EXPECT_EQ(shown().find("Error opening local file"), std::string::npos) << shown();
    std::string listing;
    rig::run("ls " + rig::shell_quote(home.path()), &listing);
    std::string hostname = rig::read_all("/etc/hostname");
    int files = 0;
    std::istringstream names(listing);
    for (std::string n; std::getline(names, n);) {
        if (n.rfind("got_twin~", 0) != 0)
            continue;
        ++files;
        EXPECT_EQ(rig::read_all(home.file(n)), hostname) << n;
    }
    EXPECT_EQ(files, 4) << listing;
    EXPECT_EQ(value("SELECT COUNT(*) FROM `__PREFIX__scplogs` WHERE `status`='Completed'"), "4");
}

TEST_F(multi_action, empty_selection_says_so_and_returns)
{
    add_group(20, "Empty Group");
    add_list(30, "Empty List", {});
    struct empty_case {
        int group;
        const char *name;
        const char *text;
    };
    const empty_case table[] = {
        {20, "Empty Group", "No accessible servers in group - Empty Group"},
        {-30, "Empty List", "No accessible servers in mExec list - Empty List"},
    };
    for (const empty_case &c : table) {
        SCOPED_TRACE(c.name);
        start(c.group, c.name);
        ASSERT_TRUE(child->wait_for(c.text)) << tail();
        ASSERT_TRUE(child->wait_for("Press any key to continue...")) << tail();
        EXPECT_EQ(shown().find("]#"), std::string::npos);
        child->send("k");
        expect_return();
    }
}

TEST_F(multi_action, every_server_runs_the_command_exactly_once_whatever_the_concurrency)
{
    std::vector<int> list;
    for (int i = 0; i < 10; ++i) {
        add_server(160 + i, "node-" + std::to_string(i));
        list.push_back(160 + i);
    }
    add_list(40, "Ten Nodes", list);
    for (const char *threads : {"3", "1"}) {
        SCOPED_TRACE(threads);
        setting("mexec_concurrency", threads);
        sql("DELETE FROM `__PREFIX__serveractivity_logs`; DELETE FROM `__PREFIX__sshlogs`");
        start(-40, "Ten Nodes");
        ASSERT_TRUE(child->wait_for("[list:Ten Nodes]#")) << tail();
        child->send("echo once-$((1+1))\r");
        ASSERT_TRUE(child->wait_for("[list:Ten Nodes]#", 180)) << tail();
        std::string run = shown();
        child->send("exit\r");
        expect_return();

        EXPECT_EQ(occurrences(run, "once-2"), 10u) << run;
        for (int id : list)
            EXPECT_EQ(sessions_of(id), 1) << id;
        const std::string said = std::string(threads) == "1"
                                     ? "Running on 10 server(s) one at a time: the setting mexec_concurrency is 1\n"
                                     : "Running on 10 server(s), 3 at a time\n";
        EXPECT_NE(error_log().find(said), std::string::npos) << error_log();
        auto ids = db->rows(db->p("SELECT DISTINCT `mexecid` FROM `__PREFIX__sshlogs`"));
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids[0].rfind("mTenNodes" + std::to_string(user_id), 0), 0u) << ids[0];
        rig::run("truncate -s 0 " + rig::shell_quote(tmp.file("krsh.log")));
    }
}

}  // namespace
