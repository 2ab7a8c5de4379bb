// The installation's group through the gateway, attacked by a gateway user:
// readline, told by the user's ~/.inputrc to $include a file only the group
// may read, or asked to complete a file name in the configuration
// directory or the log tree, must get no more than the account itself
// would. The shell holds the group only inside the operations that need
// it: at every prompt, in a session, a copy, a tunnel, the key editor and
// the second factor, its effective group is the account's own.
#include "menu/menu_logout.h"
#include "menu/menu_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using menutest::menu_login;
using rig::shell_quote;

const std::string group_menu = "GROUPS [Normal / ]";
const std::string server_menu = "SERVERS [Web] (group) [Normal / ]";
const std::string list_menu = "MEXEC [Normal / ]";

// The "Gid:" line (real, effective, saved, file system group) of every
// thread of every process that runs `shell` as `uid`.
std::vector<std::string> shell_gid_lines(uid_t uid, const std::string &shell)
{
    std::vector<std::string> lines;
    for (const rig::process_info &p : rig::processes()) {
        if (p.uid != uid)
            continue;
        const std::string pid = std::to_string(p.pid);
        char exe[PATH_MAX];
        ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != shell)
            continue;
        DIR *tasks = opendir(("/proc/" + pid + "/task").c_str());
        if (!tasks)
            continue;
        while (dirent *t = readdir(tasks)) {
            if (t->d_name[0] == '.')
                continue;
            std::ifstream status("/proc/" + pid + "/task/" + t->d_name + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("Gid:", 0) == 0)
                    lines.push_back(pid + "/" + t->d_name + " " + line);
        }
        closedir(tasks);
    }
    return lines;
}

// Every thread of the running shell acts with the account's own group.
::testing::AssertionResult acts_with_own_group(uid_t uid, gid_t gid, const std::string &shell)
{
    std::vector<std::string> lines = shell_gid_lines(uid, shell);
    if (lines.empty())
        return ::testing::AssertionFailure() << "no running shell found";
    for (const std::string &line : lines) {
        std::istringstream in(line.substr(line.find("Gid:") + 4));
        unsigned real = 0, effective = 0, saved = 0, fs = 0;
        in >> real >> effective >> saved >> fs;
        if (real != gid || effective != gid || fs != gid)
            return ::testing::AssertionFailure() << line;
    }
    return ::testing::AssertionSuccess();
}

// Polls until `prompt` is on the screen twice; a bound on a hang, not a
// speed requirement.
bool prompt_shown_twice(const rig::tmux_screen &s, const std::string &prompt, int limit_seconds = 60)
{
    for (int i = 0; i < limit_seconds * 20; ++i) {
        std::string screen = s.capture();
        size_t first = screen.find(prompt);
        if (first != std::string::npos && screen.find(prompt, first + 1) != std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

class gateway_group : public menu_login {
protected:
    void SetUp() override
    {
        menu_login::SetUp();
        if (HasFatalFailure())
            return;
        g.grant({"allow_mexec", "ssh_tunnel"});
        g.setting("log_ssh", "2");
        g.setting("encrypt_logs", "0");
        add_group(1, "Web", "Web front ends");
        add_server(1, "web-1", 1);
        add_list(1, "Mlist", "One web", {1});
        etc = rig::dir() + "/etc";
        uid = g.uid(account);
        gid = account_gid();
        other = g.account(4);
        plant_recording();
    }

    void TearDown() override
    {
        rig::run("rm -rf " + shell_quote(other_dir));
        for (const char *kind : {"input", "full", "output", "copy"})
            rig::run("rm -rf " + shell_quote(rig::get("LOG_DIR") + "/" + kind + "/" + account));
    }

    gid_t account_gid() const
    {
        std::string out;
        rig::run("id -g " + account, &out);
        return static_cast<gid_t>(std::stoul(out));
    }

    // A recording of another account, as the shell leaves one: a password
    // that account typed is in it.
    void plant_recording()
    {
        other_dir = rig::get("LOG_DIR") + "/input/" + other;
        recording = other_dir + "/krt_user~web-1~planted";
        rig::run("rm -rf " + shell_quote(other_dir) + " && install -d -m 750 -o " + other + " -g krsh " +
                 shell_quote(other_dir));
        std::ofstream(recording) << "su - root\nOther-Typed-Secret-77\n";
        rig::run("chown " + other + ":krsh " + shell_quote(recording) + " && chmod 640 " + shell_quote(recording));
    }

    // Lines of a file that carry something: what must not reach the log.
    static std::vector<std::string> secret_lines(const std::string &path)
    {
        std::vector<std::string> lines;
        std::istringstream in(rig::read_all(path));
        for (std::string line; std::getline(in, line);)
            if (line.size() >= 8 && line.rfind("-----", 0) != 0 && line[0] != '#')
                lines.push_back(line);
        return lines;
    }

    ::testing::AssertionResult own_group() const { return acts_with_own_group(uid, gid, g.shell()); }

    std::string etc, other, other_dir, recording;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct prompt_case {
    const char *what;
    std::vector<std::vector<std::string>> path;  // keys from the group menu to the prompt
    std::string prompt;             // what the prompt shows
    bool confined;                  // the account gets the virtual shell
};

const std::vector<prompt_case> readline_prompts = {
    {"the copy prompt", {{"F7"}, {"Tab"}, {"F9"}}, "[Source file]>", false},
    {"the parallel prompt", {{"F7"}, {"Enter"}}, "[list:Mlist]#", false},
    {"the virtual shell", {{"-l", "We"}, {"Enter"}, {"Enter"}}, "[web-1]#", true},
};

// readline reads ~/.inputrc and what it $includes with the shell's rights;
// a line it cannot parse goes whole to the account's krsh.log.
TEST_F(gateway_group, inputrc_includes_read_nothing_only_the_group_may_read)
{
    const std::vector<std::string> included = {etc + "/id_key", etc + "/kr.keys", recording};
    std::string inputrc;
    for (const std::string &f : included)
        inputrc += "$include " + f + "\n";
    const std::string rc_path = g.home(account) + "/.inputrc";
    std::ofstream(rc_path) << inputrc;
    rig::run("chown " + account + " " + shell_quote(rc_path));

    for (const prompt_case &c : readline_prompts) {
        SCOPED_TRACE(c.what);
        user_columns(std::string("`jail`=") + (c.confined ? "1" : "0"));
        rig::run("rm -f " + shell_quote(g.home(account) + "/krsh.log"));
        hand_over();
        auto s = start_direct(100, 40, "C");
        ASSERT_TRUE(s->wait_for(group_menu)) << s->capture();
        for (const std::vector<std::string> &k : c.path)
            s->keys(k);
        ASSERT_TRUE(s->wait_for(c.prompt)) << s->capture();
        EXPECT_TRUE(own_group()) << "at " << c.what;
        s->keys({"-l", "exit"});
        s->keys({"Enter"});
        ASSERT_TRUE(menutest::wait_gone(*s, c.prompt)) << s->capture();
        s->keys({"!"});
        EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();

        const std::string log = g.log(account);
        for (const std::string &f : included)
            for (const std::string &line : secret_lines(f))
                EXPECT_EQ(log.find(line), std::string::npos) << f << " reached the log:\n" << log;
        EXPECT_EQ(log.find("Other-Typed-Secret-77"), std::string::npos) << log;
    }
}

// File-name completion at the copy prompt lists what the account may list
// itself: nothing of the configuration directory or the log tree.
TEST_F(gateway_group, completion_lists_nothing_the_account_cannot_list)
{
    struct completion_case {
        const char *what;
        std::string typed;
        std::vector<std::string> hidden;  // names that must not be shown
    };
    const std::vector<completion_case> cases = {
        {"the configuration directory", etc + "/", {"id_key", "kr.keys", "kr.conf"}},
        {"a kind directory of the log tree", rig::get("LOG_DIR") + "/input/", {other}},
        {"another account's recordings", other_dir + "/", {"planted"}},
    };
    hand_over();
    auto s = start_direct(120, 40, "C");
    ASSERT_TRUE(s->wait_for(group_menu)) << s->capture();
    for (const char *k : {"F7", "Tab", "F9"})
        s->keys({k});
    ASSERT_TRUE(s->wait_for("[Source file]>")) << s->capture();
    for (const completion_case &c : cases) {
        SCOPED_TRACE(c.what);
        s->wipe();
        s->keys({"-l", c.typed});
        s->keys({"Tab", "Tab"});
        ASSERT_TRUE(s->wait_for(c.typed)) << s->capture();
        // completion answers at once; a short grace for its listing
        usleep(500000);
        std::string screen = s->capture();
        for (const std::string &name : c.hidden)
            EXPECT_EQ(screen.find(name), std::string::npos) << name << " listed:\n" << screen;
        s->keys({"C-u"});
    }
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("SERVERS [Mlist] (mExec list)")) << s->capture();
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
}

// The shell's effective group is the account's own wherever the user is:
// the menu, a server session, a copy, a parallel run, a tunnel, the key
// editor and the second factor. What it writes to the log tree still
// belongs to the installation's group, with the tree's modes.
TEST_F(gateway_group, the_group_is_held_nowhere_the_user_is)
{
    const std::string code = "Gid-code-4";
    // no hand-over from the web panel: the second factor is asked
    user_columns("`esc`='" + rig::sha1_hex(rig::get("LOG_PASSPHRASE") + code) + "', `ews`=''");
    const std::string upload = g.home(account) + "/up.txt";
    std::ofstream(upload) << "upload me\n";
    rig::run("chown " + account + " " + shell_quote(upload));
    const std::string target_file = "/tmp/krt-group-" + std::to_string(getpid()) + ".txt";

    auto s = start_direct(100, 40, "C");
    ASSERT_TRUE(s->wait_for("Enter security code:")) << s->capture();
    EXPECT_TRUE(own_group()) << "at the second factor";
    s->keys({"-l", code});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(group_menu)) << s->capture();
    EXPECT_TRUE(own_group()) << "at the menu";

    s->keys({"F2"});
    ASSERT_TRUE(s->wait_for("Authorized SSH public key")) << s->capture();
    EXPECT_TRUE(own_group()) << "in the key editor";
    s->keys({"Escape"});
    ASSERT_TRUE(menutest::wait_gone(*s, "Authorized SSH public key")) << s->capture();
    ASSERT_TRUE(s->wait_for(group_menu)) << s->capture();

    to_servers(*s);
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(rig::target("TARGET_USER_PROMPT"))) << s->capture();
    EXPECT_TRUE(own_group()) << "in a server session";
    s->keys({"-l", "exit\r"});
    ASSERT_TRUE(s->wait_for(server_menu)) << s->capture();

    s->keys({"-l", "["});
    ASSERT_TRUE(s->wait_for("Input listening port on the gateway:")) << s->capture();
    s->keys({"-l", std::to_string(rig::free_port())});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("Input forwarding port on the server:")) << s->capture();
    s->keys({"-l", "9"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("Press any key to close the tunnel...")) << s->capture();
    EXPECT_TRUE(own_group()) << "with a tunnel open";
    s->keys({"q"});
    ASSERT_TRUE(menutest::wait_gone(*s, "Press any key to close the tunnel...")) << s->capture();
    ASSERT_TRUE(s->wait_for(server_menu)) << s->capture();

    s->keys({"F9"});
    ASSERT_TRUE(s->wait_for("[Source file]>")) << s->capture();
    s->keys({"-l", "up.txt"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("[Destination file]>")) << s->capture();
    EXPECT_TRUE(own_group()) << "in a copy";
    s->keys({"-l", target_file});
    s->keys({"Enter"});
    // the copy is done when the source prompt comes a second time
    ASSERT_TRUE(prompt_shown_twice(*s, "[Source file]>")) << s->capture();
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(server_menu)) << s->capture();

    s->keys({"F7"});
    ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("[list:Mlist]#")) << s->capture();
    EXPECT_TRUE(own_group()) << "at the parallel prompt";
    s->keys({"-l", "echo par-$((6*7))"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for("par-42")) << s->capture();
    s->keys({"-l", "exit"});
    s->keys({"Enter"});
    ASSERT_TRUE(s->wait_for(list_menu)) << s->capture();
    s->keys({"!"});
    EXPECT_TRUE(menutest::wait_logout(g)) << s->capture();
    rig::run("rm -f " + shell_quote(target_file));

    // the session's recordings, the run's output file, the copy's status
    // file: the group's, with the tree's modes
    const group *installation = getgrnam("krsh");
    ASSERT_NE(installation, nullptr);
    for (const char *kind : {"input", "full", "output", "copy"}) {
        std::string dir = rig::get("LOG_DIR") + "/" + kind + "/" + account;
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
        EXPECT_EQ(st.st_gid, installation->gr_gid) << dir;
        std::string listing;
        rig::run("ls -A " + shell_quote(dir), &listing);
        EXPECT_FALSE(listing.empty()) << dir;
        std::istringstream names(listing);
        for (std::string name; std::getline(names, name);) {
            struct stat f {};
            ASSERT_EQ(stat((dir + "/" + name).c_str(), &f), 0) << name;
            EXPECT_EQ(f.st_mode & 07777, 0640u) << dir << "/" << name;
            EXPECT_EQ(f.st_gid, st.st_gid) << dir << "/" << name;
            EXPECT_EQ(f.st_uid, uid) << dir << "/" << name;
        }
    }
}

}  // namespace
