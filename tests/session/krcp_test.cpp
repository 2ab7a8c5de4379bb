// krcp against real sshd targets: the source is a libssh2 session like the
// relay's, the destination is found through the database under the user's
// access rule.
#include "session_support.h"
#include "support/capture.h"

#include "config/secrets.h"
#include "db/servers.h"
#include "login/login_state.h"
#include "session/krcp.h"

#include <pwd.h>
#include <sys/stat.h>

namespace {

// Each case sits on a unit boundary. 1023 stays in bytes and 1024 is 1.00 kB. 1048575 / 1024 =
// 1023.999, which rounds to 1024.00 kB, not 1.00 MB. GB is the largest unit used, so 5 << 40 reads
// 5120.00 GB. Every report starts with "\r\n\n\033[0m" and ends with "\r\n".
TEST(krcp_report, byte_counts_choose_their_unit)
{
    struct case_ {
        unsigned long long bytes;
        const char *text;
    };
    const case_ cases[] = {
        {0, "Transferred: 0 bytes"},
        {1023, "Transferred: 1023 bytes"},
        {1024, "Transferred: 1.00 kB (1024 bytes)"},
        {1048575, "Transferred: 1024.00 kB (1048575 bytes)"},
        {1048576, "Transferred: 1.00 MB (1048576 bytes)"},
        {1073741823, "Transferred: 1024.00 MB (1073741823 bytes)"},
        {1073741824, "Transferred: 1.00 GB (1073741824 bytes)"},
        {5ULL << 40, "Transferred: 5120.00 GB (5497558138880 bytes)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(krcp_transfer_report(c.bytes), std::string("\r\n\n\033[0m") + c.text + "\r\n") << c.bytes;
}

// An empty base gives the name alone, a trailing slash on the base is not doubled, and the root
// "/" joined with "etc" gives "/etc" rather than "//etc".
TEST(krcp_paths, join_puts_one_slash_between)
{
    EXPECT_EQ(path_join("", "a"), "a");
    EXPECT_EQ(path_join("/tmp", "a"), "/tmp/a");
    EXPECT_EQ(path_join("/tmp/", "a"), "/tmp/a");
    EXPECT_EQ(path_join("/", "etc"), "/etc");
}

// Each test needs the rig, a test database reached over its socket, and a source tree owned by the
// TARGET_USER account. The server rows put the destination in the user's group beside a disabled
// server and one in a group the user cannot see.
class krcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the rig the test is skipped here, before any database or file is touched.
        SKIP_WITHOUT_RIG();
        db = std::make_unique<rig::test_database>();
        db->use_socket();
        settings = st::make_settings();
        // The globals get copies of the records. A test that changes `user` later must copy it
        // into current_user again, as the mapped-account test does.
        site_settings = settings;
        user = st::make_user(4);
        user.usergroup_id = 7;
        current_user = user;

        // The temporary directory is opened to 0755 so another account can reach the src and dst
        // trees inside it.
        chmod(tmp.path().c_str(), 0755);
        passwd *pw = getpwnam(rig::target("TARGET_USER").c_str());
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        src_dir = tmp.file("src");
        dst_dir = tmp.file("dst");
        for (const auto &d : {src_dir, dst_dir})
            mkdir(d.c_str(), 0755);
        // The files and directories get distinct modes (0640, 0750, 0700, 0600, 0644) so the tree
        // test can tell that each mode survives the copy.
        tmp.write("src/a.txt", "alpha\n", 0640);
        mkdir((src_dir + "/tree").c_str(), 0750);
        mkdir((src_dir + "/tree/inner").c_str(), 0700);
        tmp.write("src/tree/one.txt", "0123456789", 0600);
        tmp.write("src/tree/inner/two.txt", std::string(5000, 'x'), 0644);
        // "tree/link" is a relative link that is copied as a link. "alias" is a top-level link
        // named directly as a source, where its file is copied instead.
        EXPECT_EQ(symlink("one.txt", (src_dir + "/tree/link").c_str()), 0);
        EXPECT_EQ(symlink("a.txt", (src_dir + "/alias").c_str()), 0);
        // a tree with a file its owner cannot read
        mkdir((src_dir + "/mixed").c_str(), 0755);
        tmp.write("src/mixed/fine.txt", "fine\n");
        // Mode 0 leaves this file unreadable even by its owner, so copying "mixed" ends with
        // "Completed with errors: 1".
        tmp.write("src/mixed/locked.txt", "locked\n", 0);
        // `-h` changes the links themselves, not their targets. Both trees belong to the target
        // account so the source session can read and the destination session can write.
        rig::run("chown -hR " + std::to_string(uid) + ":" + std::to_string(gid) + " " + rig::shell_quote(src_dir) +
                 " " + rig::shell_quote(dst_dir));

        // group 1 is the user's; the source has an address of its own, so
        // that the destination's address names one server only
        exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1, 'targets'), (2, 'hidden')");
        // Only usergroup 7 (this user's) is granted group 1. Server 4 in group 2 is therefore
        // found by neither name nor address, as the lookup test expects.
        exec("INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`, `servergroup_id`) VALUES (7, 1)");
        // The source has a fingerprint so the tests can show it is never rewritten. The
        // destination's is empty and gets stored on first contact. "off" has enable_ssh 'N'.
        add_server(1, "src", 1, "127.0.0.9", rig::target_int("TARGET_ALL_PORT"), "krt_user", "'Y'",
                   "0123456789abcdef0123456789abcdef01234567");
        add_server(2, "dst", 1, "127.0.0.1", rig::target_int("TARGET_ALL_PORT"), "krt_user", "'Y'", "");
        add_server(3, "off", 1, "127.0.0.3", rig::target_int("TARGET_ALL_PORT"), "krt_user", "'N'", "");
        add_server(4, "secret", 2, "127.0.0.4", rig::target_int("TARGET_ALL_PORT"), "krt_user", "'Y'", "");
        // The source record is built apart from its database row and passed straight to
        // run_krcp_command. Tests may change it, as the enable_ssh case does.
        source = st::make_server(1, "src", rig::target_int("TARGET_ALL_PORT"), "krt_user");
    }

    void exec(const std::string &sql) { db->exec(db->p(sql)); }

    // `enable` goes into the SQL as given, so callers pass it already quoted ("'Y'"). The other
    // strings are quoted here and are inserted as written.
    void add_server(int id, const std::string &name, int group, const std::string &ip, int port,
                    const std::string &ssh_user, const std::string &enable, const std::string &fingerprint)
    {
        exec("INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `ssh_port`, `ssh_user`, "
             "`enable_ssh`, `use_dns`, `fingerprint`) VALUES (" +
             std::to_string(id) + ", '" + name + "', " + std::to_string(group) + ", " + std::to_string(port) + ", '" +
             ssh_user + "', " + enable + ", 'N', '" + fingerprint + "')");
        exec("INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (" + std::to_string(id) + ", '" + ip +
             "', 1)");
    }

    // Runs the command in a child on a pty, like the relay does: raw,
    // non-blocking standard input and a blocking session to the source.
    // The exit status is the command's result (or 90 + a set-up failure).
    int run(const std::string &line, const std::function<void(st::pty_child &)> &script = {})
    {
        // Each run starts a new child, so shown() afterwards holds only this run's output.
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                struct termios t;
                tcgetattr(0, &t);
                cfmakeraw(&t);
                tcsetattr(0, TCSANOW, &t);
                // Non-blocking is added to the flags already set on standard input, not put in
                // their place.
                fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
                int fd = -1;
                // A source_port of 0 means the targets' shared daemon. The hostile test points it
                // at a private sshd instead.
                int port = source_port ? source_port : rig::target_int("TARGET_ALL_PORT");
                // Set-up failures return 91, 92 or 93. The command itself gives 1 for success and
                // failure alike, and 0 only for a line that is not krcp.
                if (tcp_connect(&fd, "127.0.0.1", port, 10, true) != 0)
                    return 91;
                LIBSSH2_SESSION *s = libssh2_session_init();
                if (!s || libssh2_session_handshake(s, fd) != 0)
                    return 92;
                if (libssh2_userauth_publickey_fromfile(s, "krt_user", rig::target("TARGET_ID_KEY_PUB").c_str(),
                                                        rig::target("TARGET_ID_KEY").c_str(), nullptr) != 0)
                    return 93;
                // 21 is the activity id, which appears as gwactivity_id in every scplogs row the
                // tests read back.
                int rc = run_krcp_command(line.c_str(), s, *source, user, settings, 21);
                // The marker lets a script that answers prompts know the command has finished
                // before the child exits.
                printf("\r\n[krcp done]\r\n");
                fflush(stdout);
                libssh2_session_disconnect(s, "bye");
                libssh2_session_free(s);
                close(fd);
                return rc;
            },
            tmp.file("krsh.log"));
        // The script runs against the live child, answering prompts. The child is then given up to
        // 120 seconds to exit.
        if (script)
            script(*child);
        return child->wait_exit(120);
    }

    std::string shown() const { return child->output(); }
    std::string error_log() const { return rig::read_all(tmp.file("krsh.log")); }
    // Each row comes back as tab-separated columns, in insertion order, so a whole run can be
    // compared with a literal list.
    std::vector<std::string> scplogs() const
    {
        return db->rows(db->p("SELECT `user_id`, `src_server_id`, `dst_server_id`, `gwactivity_id`, "
                              "`src_file_path`, `dst_file_path`, `bytes`, `status` FROM `__PREFIX__scplogs` "
                              "ORDER BY `id`"));
    }
    std::string last_status() const
    {
        return db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs` ORDER BY `id` DESC LIMIT 1"));
    }
    // lstat reports a link itself rather than its target. A missing path leaves the zeroed mode,
    // which fails the mode checks instead of crashing.
    static mode_t mode_of(const std::string &path)
    {
        struct stat sb = {};
        lstat(path.c_str(), &sb);
        return sb.st_mode;
    }

    rig::temp_dir tmp;
    std::unique_ptr<rig::test_database> db;
    settings_record settings{};
    user_record user{};
    std::unique_ptr<server_record> source;
    std::unique_ptr<st::pty_child> child;
    std::string src_dir, dst_dir;
    int source_port = 0;  // the source's daemon, when not the targets' own
    uid_t uid = 0;
    gid_t gid = 0;
};

// Success still returns 1 from run(); the copy is judged by the files, the output and the scplogs
// rows.
TEST_F(krcp, file_to_a_new_path_and_into_an_existing_directory)
{
    std::string src = src_dir + "/a.txt";
    ASSERT_EQ(run("krcp " + src + " dst:" + dst_dir + "/new.txt"), 1) << shown() << error_log();
    EXPECT_EQ(rig::read_all(dst_dir + "/new.txt"), "alpha\n");
    // The destination keeps the source's 0640 rather than taking a default mode.
    EXPECT_EQ(mode_of(dst_dir + "/new.txt") & 0777, 0640u);
    // The progress line shows the path, the size in parentheses, the bytes sent and a percentage:
    // 6 bytes of "alpha\n" give "(6): 6 100%".
    EXPECT_NE(shown().find(" " + src + " (6): 6 100%"), std::string::npos) << shown();
    EXPECT_NE(shown().find("Transferred: 6 bytes"), std::string::npos) << shown();

    // a directory receives the source's own name; by address this time
    ASSERT_EQ(run("krcp " + src + " 127.0.0.1:" + dst_dir), 1) << shown() << error_log();
    EXPECT_EQ(rig::read_all(dst_dir + "/a.txt"), "alpha\n");

    // The second row records the destination as typed (the directory), not the path the file was
    // written to inside it.
    EXPECT_EQ(scplogs(), (std::vector<std::string>{
                             "4\t1\t2\t21\t" + src + "\t" + dst_dir + "/new.txt\t6\tCompleted",
                             "4\t1\t2\t21\t" + src + "\t" + dst_dir + "\t6\tCompleted",
                         }));
    // first contact: the destination's key is stored, the source's untouched
    EXPECT_EQ(db->value(db->p("SELECT `fingerprint` FROM `__PREFIX__servers` WHERE `id`=2")),
              rig::target("TARGET_HOSTKEY_SHA1"));
    // The source's stored fingerprint is left exactly as the fixture inserted it.
    EXPECT_EQ(db->value(db->p("SELECT `fingerprint` FROM `__PREFIX__servers` WHERE `id`=1")),
              "0123456789abcdef0123456789abcdef01234567");
}

// The directory, the file inside it and the directory with a trailing slash all resolve to
// dst/a.txt, which already exists. All three are refused and the file keeps its text.
TEST_F(krcp, an_existing_destination_is_refused)
{
    tmp.write("dst/a.txt", "keep me");
    const std::string targets[] = {dst_dir, dst_dir + "/a.txt", dst_dir + "/"};
    for (const auto &t : targets) {
        SCOPED_TRACE(t);
        ASSERT_EQ(run("krcp " + src_dir + "/a.txt dst:" + t), 1) << shown();
        EXPECT_NE(shown().find("FAILED: Destination path exists"), std::string::npos) << shown();
        EXPECT_EQ(last_status(), "FAILED: Destination path exists");
    }
    EXPECT_EQ(rig::read_all(dst_dir + "/a.txt"), "keep me");
    // a source whose last component is empty has no name to add
    ASSERT_EQ(run("krcp " + src_dir + "/tree/ dst:" + dst_dir), 1) << shown();
    EXPECT_EQ(last_status(), "FAILED: Destination path exists");
}

TEST_F(krcp, directory_tree_keeps_modes_and_links)
{
    ASSERT_EQ(run("krcp " + src_dir + "/tree dst:" + dst_dir + "/copy"), 1) << shown() << error_log();
    std::string root = dst_dir + "/copy";
    EXPECT_EQ(mode_of(root) & 0777, 0750u);
    EXPECT_EQ(mode_of(root + "/inner") & 0777, 0700u);
    EXPECT_EQ(mode_of(root + "/one.txt") & 0777, 0600u);
    EXPECT_EQ(rig::read_all(root + "/one.txt"), "0123456789");
    EXPECT_EQ(rig::read_all(root + "/inner/two.txt"), std::string(5000, 'x'));
    ASSERT_TRUE(S_ISLNK(mode_of(root + "/link")));
    char target[64] = "";
    ASSERT_GT(readlink((root + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "one.txt");
    // 10 + 5000 bytes of files and 7 of the link's target text
    EXPECT_NE(shown().find("Transferred: 4.90 kB (5017 bytes)"), std::string::npos) << shown() << error_log();
    // The last 15 characters are tab, "5017", tab and "Completed" (1 + 4 + 1 + 9). The report
    // shows 5017 / 1024 = 4.899, rounded to 4.90 kB.
    EXPECT_EQ(scplogs().back().substr(scplogs().back().size() - 15), "\t5017\tCompleted");
}

TEST_F(krcp, a_link_named_as_source_is_copied_as_its_file)
{
    ASSERT_EQ(run("krcp " + src_dir + "/alias dst:" + dst_dir + "/from-link"), 1) << shown() << error_log();
    // The copy is a regular file holding the link target's text, not another link.
    EXPECT_TRUE(S_ISREG(mode_of(dst_dir + "/from-link")));
    EXPECT_EQ(rig::read_all(dst_dir + "/from-link"), "alpha\n");
}

// Each case gets as far as writing its scplogs row, so the row's status is checked. "shown" says
// whether the terminal also prints it.
TEST_F(krcp, failures_after_the_row_leave_their_status)
{
    struct case_ {
        std::string line;
        std::function<void()> before;
        const char *status;
        const char *shown;  // nullptr: the status is not shown
        std::string logged = "";  // a line krsh.log must hold
    };
    // a directory whose path fits, but not with the source's name added
    std::string long_dir = dst_dir + "/" + std::string(253 - dst_dir.size() - 1, 'd');
    // long_dir is exactly 253 characters (dst_dir, a slash, and the d's that fill the rest). With
    // "/a.txt" added it reaches 259 and is refused as too long.
    ASSERT_EQ(mkdir(long_dir.c_str(), 0777), 0);
    const case_ cases[] = {
        {"krcp " + src_dir + "/missing dst:" + dst_dir + "/m", {}, "FAILED: to stat source path", nullptr},
        {"krcp " + src_dir + "/a.txt dst:" + long_dir, {}, "Destination path too long", "Destination path too long"},
        {"krcp " + src_dir + "/a.txt dst:/proc/nope", {}, "FAILED: to copy file", "FAILED: to copy file"},
        {"krcp " + src_dir + "/mixed dst:" + dst_dir + "/mixed", {}, "Completed with errors: 1",
         "Completed with errors: 1"},
        // an account that does not trust the gateway's key, on a server that
        // takes keys only
        {"krcp " + src_dir + "/a.txt dst:" + dst_dir + "/keyless",
         [&] {
             // This account does not accept the gateway's key, and this port takes keys only, so
             // authentication fails and the server and user are logged.
             exec("UPDATE `__PREFIX__servers` SET `ssh_user`='" + rig::target("TARGET_NOKEY_USER") + "', `ssh_port`=" +
                  std::to_string(rig::target_int("TARGET_PK_PORT")) + " WHERE `id`=2");
         },
         "FAILED: Auth failed", "Authentication by SSH key failed",
         "Authentication by SSH key failed (dst, " + rig::target("TARGET_NOKEY_USER") + "): "},
        {"krcp " + src_dir + "/a.txt dst:" + dst_dir + "/moved",
         [&] { exec("UPDATE `__PREFIX__servers` SET `fingerprint`=REPEAT('a', 40) WHERE `id`=2"); },
         "FAILED: REMOTE HOST IDENTIFICATION HAS CHANGED!", "FAILED: REMOTE HOST IDENTIFICATION HAS CHANGED!"},
        {"krcp " + src_dir + "/a.txt dst:" + dst_dir + "/closed",
         [&] { exec("UPDATE `__PREFIX__servers` SET `ssh_port`=" + std::to_string(st::unclaimed_port()) + " WHERE `id`=2"); },
         "FAILED: Could not connect", "FAILED: Could not connect"},
    };
    // The cases run in order and their `before` changes stay in the database. The fingerprint and
    // port cases therefore still use the key-less account and port set by the case before them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        if (c.before)
            c.before();
        EXPECT_EQ(run(c.line), 1) << shown();
        EXPECT_EQ(last_status(), c.status) << error_log();
        if (c.shown)
            EXPECT_NE(shown().find(c.shown), std::string::npos) << shown();
        else
            EXPECT_EQ(shown().find("FAILED"), std::string::npos) << shown();
        if (!c.logged.empty()) {
            EXPECT_NE(error_log().find(c.logged), std::string::npos) << error_log();
        }
    }
    // The refused host key is logged with the fingerprint found in the database, which begins with
    // the 'a's stored by the "moved" case.
    EXPECT_NE(error_log().find("Fingerprint changed: aaaa"), std::string::npos) << error_log();
}

TEST_F(krcp, a_hostile_source_names_nothing_outside_the_destination)
{
    // The source's SFTP server lists names with '/', "..", nothing or a NUL
    // in them, and links that lead out of the tree.
    std::string config = tmp.file("hostile_sshd_config");
    {
        std::string text = rig::read_all(rig::target("TARGET_SSHD_CONFIG"));
        // Every Subsystem line of the target's sshd configuration is replaced, so the private
        // daemon serves SFTP from the hostile script.
        text = std::regex_replace(text, std::regex("Subsystem[^\n]*"),
                                  "Subsystem sftp /usr/bin/python3 " + std::string(KRSH_SOURCE_DIR) +
                                      "/tests/session/hostile_sftp_server.py");
        rig::temp_dir scratch;
        rig::run("cp " + rig::shell_quote(scratch.write("c", text)) + " " + rig::shell_quote(config));
    }
    // The private daemon runs with the rewritten configuration on a port of its own. Setting
    // source_port makes run() log in there as the source.
    st::private_sshd hostile({}, tmp.file("hostile_sshd.log"), config);
    source_port = hostile.port();

    ASSERT_EQ(run("krcp /tree dst:" + dst_dir + "/copy"), 1) << shown() << error_log();

    std::string listing;
    rig::run("cd " + rig::shell_quote(dst_dir) + " && find . | sort", &listing);
    // Only the plain file and the link that stays inside the copy are created. Nothing appears
    // beside "copy" or below a name the source tried to nest.
    EXPECT_EQ(listing, ".\n./copy\n./copy/good-link\n./copy/ok.txt\n") << error_log();
    EXPECT_EQ(rig::read_all(dst_dir + "/copy/ok.txt"), "fine\n");
    char target[64] = "";
    ASSERT_GT(readlink((dst_dir + "/copy/good-link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "ok.txt");
    // four names and three links refused; 5 bytes of the file, 6 of the link
    EXPECT_EQ(last_status(), "Completed with errors: 7");
    EXPECT_NE(shown().find("Completed with errors: 7"), std::string::npos) << shown();
    EXPECT_NE(shown().find("Transferred: 11 bytes"), std::string::npos) << shown();
    // Each refused name and link is written to krsh.log, so the seven errors can be traced one by
    // one.
    for (const char *refused : {"../escaped.txt", "sub/deep.txt", "abs-link -> /etc/passwd", "up-link -> ../outside",
                                "mid-link -> a/../../outside"})
        EXPECT_NE(error_log().find(refused), std::string::npos) << refused << "\n" << error_log();
}

TEST_F(krcp, usage_and_lookup_errors_make_no_row)
{
    struct case_ {
        std::string line;
        int result;
        const char *shown;
    };
    const std::string usage = "Usage: krcp /src_path dst_server:/dst_path";
    // "krcpx" is not taken as krcp: it returns 0 and prints nothing in red. "10.0.5" is not a full
    // address, so it is looked up as a name. "secret" exists, but it is reported exactly like
    // "nosuch" because its group is hidden.
    const case_ cases[] = {
        {"krcp", 1, usage.c_str()},
        {"krcpx /a dst:/b", 0, nullptr},
        {"krcp /a", 1, usage.c_str()},
        {"krcp /a :/tmp", 1, usage.c_str()},
        {"krcp /a web01", 1, usage.c_str()},
        {"krcp /a nosuch:/tmp", 1, "Could not locate server with name"},
        {"krcp /a secret:/tmp", 1, "Could not locate server with name"},
        {"krcp /a 127.0.0.4:/tmp", 1, "Could not locate server with IP"},
        {"krcp /a 10.0.0.5:/tmp", 1, "Could not locate server with IP"},
        {"krcp /a 10.0.5:/tmp", 1, "Could not locate server with name"},
        {"krcp /a src:/tmp", 1, "Source and destination cannot be same server"},
        {"krcp /a off:/tmp", 1, "Direct SSH not available for the destination server"},
        {"krcp /a " + std::string(101, 'n') + ":/tmp", 1, "Server name too long"},
        {"krcp /a dst:/" + std::string(255, 'p'), 1, "Destination path too long"},
        {"krcp /" + std::string(255, 's') + " dst:/tmp", 1, "Source path too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(run(c.line), c.result) << shown();
        if (c.shown)
            EXPECT_NE(shown().find(c.shown), std::string::npos) << shown();
        else
            EXPECT_EQ(shown().find("\033[0;31m"), std::string::npos) << shown();
    }
    // The source record itself is switched off. The destination is valid, so the only refusal left
    // is the source's.
    source->enable_ssh = 'N';
    EXPECT_EQ(run("krcp /a dst:/tmp"), 1);
    EXPECT_NE(shown().find("Direct SSH not available for the source server"), std::string::npos) << shown();
    // None of the usage, lookup or source errors above leaves an scplogs row.
    EXPECT_EQ(scplogs().size(), 0u);
}

TEST_F(krcp, user_name_and_password_are_asked_on_the_raw_terminal)
{
    // a destination with neither user nor password that takes passwords only
    exec("UPDATE `__PREFIX__servers` SET `ssh_user`='', `ssh_port`=" +
         std::to_string(rig::target_int("TARGET_PW_PORT")) + " WHERE `id`=2");
    const std::string pw = rig::target("TARGET_USER_PW");
    int rc = run("krcp " + src_dir + "/a.txt dst:" + dst_dir + "/asked.txt", [&](st::pty_child &c) {
        ASSERT_TRUE(c.wait_for("Username: ")) << c.output();
        // An empty user name is not accepted, and the prompt is shown again.
        c.send("\r");  // an empty answer asks again
        ASSERT_TRUE(c.wait_for("Username: ")) << c.output();
        // DEL (0x7f) erases the 'x', so the name sent is krt_user. The terminal shows the erase as
        // backspace, space, backspace.
        c.send("krt_usx\x7f" "er\r");
        ASSERT_TRUE(c.wait_for("Password: ")) << c.output();
        c.send(pw + "\r");
        ASSERT_TRUE(c.wait_for("[krcp done]")) << c.output();
    });
    EXPECT_EQ(rc, 1) << shown();
    EXPECT_EQ(rig::read_all(dst_dir + "/asked.txt"), "alpha\n") << shown() << error_log();
    // The destination takes passwords only, so the key attempt is reported before the password
    // prompt.
    EXPECT_NE(shown().find("Authentication by key not supported"), std::string::npos) << shown();
    EXPECT_NE(shown().find("krt_usx\b \ber"), std::string::npos);  // the name is echoed as typed
    // The password is neither echoed to the terminal nor written to krsh.log.
    EXPECT_EQ(shown().find(pw), std::string::npos) << shown();
    EXPECT_EQ(error_log().find(pw), std::string::npos) << error_log();
    EXPECT_EQ(last_status(), "Completed");
}

// A destination without an SSH user asks for one; the typed name is the
// user's own login there and gets only the password typed for it, never
// the destination's stored key and password or the gateway's key (all of
// which krt_user would take).
TEST_F(krcp, a_typed_user_name_gets_only_a_typed_password)
{
    // Key material is loaded from the rig's kr.keys. The password, key and passphrase columns
    // below are written with rig::encrypt_field.
    ASSERT_EQ(load_key_material_from((rig::dir() + "/etc/kr.keys").c_str()), 0);
    st::private_sshd destination({}, tmp.file("destination_sshd.log"));
    const std::string pw = rig::target("TARGET_USER_PW");
    exec("UPDATE `__PREFIX__servers` SET `ssh_user`='', `ssh_port`=" + std::to_string(destination.port()) +
         ", `password`='" + rig::encrypt_field(pw) + "', `ssh_key`='" +
         rig::encrypt_field(st::key_text(rig::target("TARGET_STORED_KEY"))) + "', `passphrase`='" +
         rig::encrypt_field(rig::target("TARGET_STORED_KEY_PASSPHRASE")) + "' WHERE `id`=2");
    int rc = run("krcp " + src_dir + "/a.txt dst:" + dst_dir + "/typed.txt", [&](st::pty_child &c) {
        ASSERT_TRUE(c.wait_for("Username: ")) << c.output();
        c.send(rig::target("TARGET_USER") + "\r");
        ASSERT_TRUE(c.wait_for("Password: ")) << c.output() << destination.log();
        c.send(pw + "\r");
        ASSERT_TRUE(c.wait_for("[krcp done]")) << c.output();
    });
    EXPECT_EQ(rc, 1) << shown();
    EXPECT_EQ(rig::read_all(dst_dir + "/typed.txt"), "alpha\n") << shown() << error_log();
    EXPECT_EQ(last_status(), "Completed");
    // The daemon saw only the password method, so neither stored secret nor the gateway's key was
    // offered for the typed name.
    EXPECT_EQ(destination.methods(), std::vector<std::string>{"password"}) << destination.log();
}

// The destination is logged in to as the user's SSH-user mapping says, and
// the mapped account's own key comes first, as for any other session: an
// account that takes nothing else is reached without a question.
TEST_F(krcp, a_mapped_account_logs_in_with_its_own_key)
{
    ASSERT_EQ(load_key_material_from((rig::dir() + "/etc/kr.keys").c_str()), 0);
    // a destination that takes the mapped account's key alone: not the
    // gateway's key and no password
    std::string only_key = tmp.write("only_key", rig::read_all(rig::target("TARGET_STORED_KEY") + ".pub"), 0644);
    // This daemon accepts only the stored key's public half. Passwords and keyboard-interactive
    // are off, so any prompt or other key would fail.
    st::private_sshd destination({"PasswordAuthentication=no", "KbdInteractiveAuthentication=no",
                                  "AuthorizedKeysFile=" + only_key, "StrictModes=no"},
                                 tmp.file("destination_sshd.log"));
    exec("UPDATE `__PREFIX__servers` SET `ssh_user`='krt_nokey', `ssh_port`=" + std::to_string(destination.port()) +
         " WHERE `id`=2");
    // Mapping 9 names the target user with the stored key. The server row says krt_nokey, but the
    // daemon's log must show the mapped user accepted by public key.
    exec("INSERT INTO `__PREFIX__ssh_users` (`id`, `username`, `ssh_private_key`, `ssh_passphrase`, `unmanaged`) "
         "VALUES (9, '" + rig::target("TARGET_USER") + "', '" +
         rig::encrypt_field(st::key_text(rig::target("TARGET_STORED_KEY"))) + "', '" +
         rig::encrypt_field(rig::target("TARGET_STORED_KEY_PASSPHRASE")) + "', 'Y')");
    // current_user is refreshed because the fixture copied `user` before this change.
    user.ssh_user_id = 9;
    current_user = user;

    ASSERT_EQ(run("krcp " + src_dir + "/a.txt dst:" + dst_dir + "/mapped.txt"), 1) << shown() << error_log();
    EXPECT_EQ(rig::read_all(dst_dir + "/mapped.txt"), "alpha\n") << shown() << error_log();
    EXPECT_EQ(last_status(), "Completed");
    // No password was asked: the mapped account's key was enough.
    EXPECT_EQ(shown().find("Password"), std::string::npos) << shown();
    EXPECT_NE(destination.log().find("Accepted publickey for " + rig::target("TARGET_USER")), std::string::npos)
        << destination.log();
}

}  // namespace
