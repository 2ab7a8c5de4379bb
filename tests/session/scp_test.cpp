// SCP copies through the session engine against a real sshd: the status
// file, the scplogs row, the local file's bytes and name, and the ways a
// copy ends.
#include "session_support.h"

#include <dirent.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>

namespace {

class scp : public st::engine_fixture {
protected:
    void SetUp() override
    {
        st::engine_fixture::SetUp();
        if (IsSkipped())
            return;
        chmod(tmp.path().c_str(), 0755);
        // a directory that the target account may write
        remote_dir = tmp.file("remote");
        mkdir(remote_dir.c_str(), 0755);
        passwd *pw = getpwnam(rig::target("TARGET_USER").c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(chown(remote_dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
        login = "gw_scp_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        server = st::make_server(41, "web1", rig::target_int("TARGET_PK_PORT"), rig::target("TARGET_USER"));
        add_server_row(*server);
    }

    // Runs one copy in a child on a pty; before_copy runs in the child.
    int copy(char mode, const std::string &first, const std::string &second, const char *run_id = "mcopy1",
             const std::function<void()> &before_copy = {})
    {
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                if (before_copy)
                    before_copy();
                return run_server_session("xterm", login.c_str(), user, 21, prefs, settings, *server, first.c_str(),
                                          mode, second.c_str(), run_id, keys, 0);
            },
            tmp.file("krsh.log"));
        return child->wait_exit(120);
    }

    std::string status_file_path(const char *type)
    {
        return db->value(db->p(std::string("SELECT `file` FROM `__PREFIX__sshlogs` WHERE `type`='") + type + "'"));
    }

    std::vector<std::string> scplog()
    {
        return db->rows(db->p("SELECT `user_id`, `src_server_id`, `dst_server_id`, `gwactivity_id`, "
                              "`src_file_path`, `dst_file_path`, `bytes`, `status` FROM `__PREFIX__scplogs`"));
    }

    // The files in dir whose names begin with prefix.
    static std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix)
    {
        std::vector<std::string> found;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.compare(0, prefix.size(), prefix) == 0)
                    found.push_back(n);
            }
            closedir(d);
        }
        return found;
    }

    std::string remote_dir;
    std::unique_ptr<server_record> server;
    static inline int counter = 0;
};

TEST_F(scp, upload_writes_status_file_row_and_remote_file)
{
    std::string content(100, 'u');
    std::string local = tmp.write("hundred.bin", content, 0640);
    std::string remote = remote_dir + "/hundred.bin";

    ASSERT_EQ(copy('C', local, remote), 0) << shown() << error_log();

    EXPECT_EQ(rig::read_all(remote), content);
    struct stat sb = {};
    ASSERT_EQ(stat(remote.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);

    std::string status_path = status_file_path("copy");
    ASSERT_FALSE(status_path.empty());
    // run id, SSH user, server name, session stamp
    EXPECT_NE(status_path.find(st::log_dir() + "/copy/" + login + "/mcopy1_krt_user~web1~"), std::string::npos)
        << status_path;
    EXPECT_EQ(rig::read_all(status_path), "Transferring...\nSource: " + local + "\nDestination: " + remote +
                                              "\nSize: 100 bytes\n...100%\nClosing... done");
    EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__sshlogs` WHERE `type`='copy'")), "end");

    EXPECT_EQ(scplog(), (std::vector<std::string>{"4\t0\t41\t21\t" + local + "\t" + remote + "\t100\tCompleted"}));
    EXPECT_EQ(db->value(db->p("SELECT CONCAT(`type`, ' ', `status`) FROM `__PREFIX__serveractivity_logs`")),
              "SCP SUCCESS: done");
    // the status file is shown under the server's banner
    EXPECT_NE(shown().find("web1"), std::string::npos);
    EXPECT_NE(shown().find("...100%"), std::string::npos) << shown();
}

TEST_F(scp, upload_of_one_mebibyte_marks_about_every_five_percent)
{
    std::string content;
    for (int i = 0; i < 1024 * 1024; ++i)
        content += static_cast<char>((i * 7 + i / 1024) & 0xff);
    std::string local = tmp.write("big.bin", content);
    std::string remote = remote_dir + "/big.bin";

    ASSERT_EQ(copy('C', local, remote), 0) << shown() << error_log();
    EXPECT_TRUE(rig::read_all(remote) == content) << "remote copy differs";

    std::string text = rig::read_all(status_file_path("copy"));
    std::regex mark_re("\\.\\.\\.(\\d+)%");
    std::vector<int> marks;
    for (std::sregex_iterator it(text.begin(), text.end(), mark_re), end; it != end; ++it)
        marks.push_back(std::stoi((*it)[1]));
    ASSERT_GE(marks.size(), 18u) << text;
    EXPECT_LE(marks.size(), 21u) << text;
    // the first mark comes after more than 5 percent, printed rounded
    EXPECT_GE(marks.front(), 5);
    EXPECT_LE(marks.front(), 6);
    EXPECT_EQ(marks.back(), 100);
    for (size_t i = 1; i < marks.size(); ++i) {
        EXPECT_GT(marks[i], marks[i - 1]) << text;
        EXPECT_LE(marks[i] - marks[i - 1], 6) << text;
    }
    EXPECT_NE(text.find("...100%\nClosing... done"), std::string::npos) << text;
    std::string row = scplog().at(0);
    EXPECT_EQ(row.substr(row.size() - 18), "\t1048576\tCompleted") << row;
}

TEST_F(scp, download_names_the_local_file_after_server_and_stamp)
{
    // a '/' in the server's name must not lead into another directory
    set_field(server->name, "web/1");
    std::string content = "line one\nline two\n";
    std::string remote = remote_dir + "/notes.txt";
    tmp.write("remote/notes.txt", content);
    std::string base = tmp.file("notes.txt");

    ASSERT_EQ(copy('D', remote, base), 0) << shown() << error_log();

    auto found = files_with_prefix(tmp.path(), "notes.txt_web_1~");
    ASSERT_EQ(found.size(), 1u) << shown();
    std::regex stamp_re("notes\\.txt_web_1~[A-Z][a-z]{2}_[A-Z][a-z]{2}_\\d{1,2}_\\d\\d:\\d\\d:\\d\\d_\\d{4}");
    EXPECT_TRUE(std::regex_match(found[0], stamp_re)) << found[0];
    std::string local = tmp.file(found[0]);
    EXPECT_EQ(rig::read_all(local), content);  // exactly the remote bytes, no end marker

    std::string status_path = status_file_path("rcopy");
    EXPECT_NE(status_path.find("/copy/" + login + "/mcopy1_krt_user~web_1~"), std::string::npos) << status_path;
    EXPECT_EQ(rig::read_all(status_path), "Transferring...\nSource: " + remote + "\nDestination: " + local +
                                              "\nSize: 18 bytes\n...100%\nClosing... done");
    EXPECT_EQ(scplog(), (std::vector<std::string>{"4\t41\t0\t21\t" + remote + "\t" + local + "\t18\tCompleted"}));
    EXPECT_NE(error_log().find("Starting file transfer\n"), std::string::npos);
}

TEST_F(scp, download_beside_a_file_of_the_same_name_gets_a_numeric_suffix)
{
    // Files named as this download will be for the coming seconds: another
    // server of the same name copied in the same second would have made one.
    auto stamp_of = [](time_t t) {
        char buf[64] = "";
        ctime_r(&t, buf);
        std::string text(buf, strcspn(buf, "\n"));
        std::string out;
        for (char c : text)
            if (c != ' ' || out.empty() || out.back() != '_')
                out += c == ' ' ? '_' : c;
        return out;
    };
    time_t now = time(nullptr);
    std::vector<std::string> taken;
    for (time_t t = now; t < now + 60; ++t)
        taken.push_back(tmp.write("got_web1~" + stamp_of(t), "keep"));
    tmp.write("remote/data.txt", "fresh copy\n");

    ASSERT_EQ(copy('D', remote_dir + "/data.txt", tmp.file("got")), 0) << shown() << error_log();

    auto found = files_with_prefix(tmp.path(), "got_web1~");
    ASSERT_EQ(found.size(), taken.size() + 1) << shown();
    std::string fresh;
    for (const auto &n : found)
        if (n.size() > 2 && n.compare(n.size() - 2, 2, ".1") == 0)
            fresh = n;
    ASSERT_FALSE(fresh.empty()) << shown();
    EXPECT_EQ(rig::read_all(tmp.file(fresh)), "fresh copy\n");
    for (const auto &t : taken)
        EXPECT_EQ(rig::read_all(t), "keep") << t;
    EXPECT_EQ(db->value(db->p("SELECT `dst_file_path` FROM `__PREFIX__scplogs`")), tmp.file(fresh));
    EXPECT_NE(rig::read_all(status_file_path("rcopy")).find("Destination: " + tmp.file(fresh) + "\n"),
              std::string::npos);
}

TEST_F(scp, download_of_an_empty_file_completes)
{
    tmp.write("remote/empty.txt", "");
    ASSERT_EQ(copy('D', remote_dir + "/empty.txt", tmp.file("empty.txt")), 0) << shown() << error_log();

    auto found = files_with_prefix(tmp.path(), "empty.txt_web1~");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(rig::read_all(tmp.file(found[0])), "");
    std::string text = rig::read_all(status_file_path("rcopy"));
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_NE(text.find("Size: 0 bytes\n\nClosing... done"), std::string::npos) << text;
    EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "Completed");
}

TEST_F(scp, missing_local_file_makes_no_connection)
{
    st::private_sshd sshd({}, tmp.file("sshd.log"));
    server->ssh_port = sshd.port();
    // the daemon's own readiness probe is its one connection
    auto connections = [&] {
        std::string log = sshd.log();
        int n = 0;
        for (size_t at = log.find("Connection from"); at != std::string::npos; at = log.find("Connection from", at + 1))
            ++n;
        return n;
    };
    // Only a regular file has a size to announce; a FIFO (or a link to
    // one) must not hold the shell waiting for a writer.
    std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(fifo.c_str(), tmp.file("link-to-fifo").c_str()), 0);
    const std::string sources[] = {tmp.file("no-such-file"), remote_dir, fifo, tmp.file("link-to-fifo")};
    for (const auto &source : sources) {
        SCOPED_TRACE(source);
        EXPECT_EQ(copy('C', source, remote_dir + "/x"), 1);
        EXPECT_NE(shown().find("Error opening local file"), std::string::npos) << shown();
        EXPECT_EQ(count("serveractivity_logs"), 0);
        EXPECT_EQ(count("scplogs"), 0);
        EXPECT_EQ(connections(), 1) << sshd.log();
    }
}

TEST_F(scp, failing_remote_path_ends_before_the_transfer)
{
    struct case_ {
        char mode;
        std::string first, second;
    };
    std::string local = tmp.write("small.txt", "abc");
    const case_ cases[] = {
        {'C', local, "/nonexistent-dir/small.txt"},
        {'D', "/nonexistent-dir/small.txt", tmp.file("got")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.mode));
        EXPECT_EQ(copy(c.mode, c.first, c.second), 1) << shown();
        EXPECT_NE(shown().find("Check ownership and permission on remote server."), std::string::npos) << shown();
        EXPECT_NE(error_log().find("Channel failed (scp): "), std::string::npos) << error_log();
    }
    EXPECT_EQ(count("scplogs"), 0);
    EXPECT_EQ(count("sshlogs"), 0);
    // the activity rows keep the status the engine gave them
    EXPECT_EQ(db->rows(db->p("SELECT `status` FROM `__PREFIX__serveractivity_logs`")),
              (std::vector<std::string>{"FAILED", "FAILED"}));
}

TEST_F(scp, ctrl_c_during_a_copy_interrupts_it)
{
    // a big sparse file: the copy is still running when the flag is set
    std::string local = tmp.file("huge.bin");
    {
        int fd = open(local.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256 * 1024 * 1024), 0);
        close(fd);
    }
    std::string copy_dir = st::log_dir() + "/copy/" + login;
    auto watch = [copy_dir] {
        // in the child: Ctrl-C as soon as the transfer has begun
        std::thread([copy_dir] {
            for (;;) {
                for (const auto &n : files_with_prefix(copy_dir, "mcopy1_")) {
                    if (rig::read_all(copy_dir + "/" + n).find("Size: ") != std::string::npos) {
                        interrupted = 'Y';
                        return;
                    }
                }
                usleep(2000);
            }
        }).detach();
    };
    ASSERT_EQ(copy('C', local, remote_dir + "/huge.bin", "mcopy1", watch), 0) << shown() << error_log();

    std::string text = rig::read_all(status_file_path("copy"));
    EXPECT_NE(text.find("\nInterrupted"), std::string::npos) << text;
    EXPECT_EQ(text.find("Closing"), std::string::npos) << text;
    EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "Interrupted by user");
    EXPECT_EQ(row_status(), "SUCCESS: done");
}

// Bytes that no compression or repetition can shorten much.
std::string unrepeating_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// A copy each way whose server side a test watches: the remote file the
// server's scp works on, its role ('t' takes an upload, 'f' sends a
// download) and the type of the status file's row.
struct copy_way {
    char mode;
    std::string first, second, remote;
    char role;
    const char *type;
};

std::vector<copy_way> both_ways(const std::string &local, const std::string &upload_to,
                                const std::string &remote_source, const std::string &download_to)
{
    return {{'C', local, upload_to, upload_to, 't', "copy"},
            {'D', remote_source, download_to, remote_source, 'f', "rcopy"}};
}

// The processes whose command line is "scp -<options with role> <path>":
// the server's side of a copy ('f' sends a download, 't' takes an upload).
std::vector<pid_t> remote_scp(const std::string &path, char role)
{
    std::vector<pid_t> found;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::string cmd = rig::read_all(std::string("/proc/") + e->d_name + "/cmdline");
            std::vector<std::string> argv;
            for (size_t at = 0; at < cmd.size();) {
                size_t end = cmd.find('\0', at);
                if (end == std::string::npos)
                    end = cmd.size();
                argv.push_back(cmd.substr(at, end - at));
                at = end + 1;
            }
            if (argv.size() >= 3 && argv[0].size() >= 3 && argv[0].compare(argv[0].size() - 3, 3, "scp") == 0 &&
                argv[1].size() > 1 && argv[1][0] == '-' && argv[1].find(role) != std::string::npos &&
                argv.back() == path)
                found.push_back(pid);
        }
        closedir(d);
    }
    return found;
}

TEST_F(scp, ctrl_c_while_the_engine_waits_for_the_server_interrupts_the_copy)
{
    // The server's side is stopped mid-file, so the engine sits in the
    // library's wait on the socket when the real signal arrives.
    std::string sparse_local = tmp.file("stalled-up.bin");
    std::string sparse_remote = remote_dir + "/stalled-down.bin";
    for (const auto &path : {sparse_local, sparse_remote}) {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256 * 1024 * 1024), 0);
        close(fd);
    }
    const auto cases = both_ways(sparse_local, remote_dir + "/up.bin", sparse_remote, tmp.file("down.bin"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        db->exec(db->p("DELETE FROM `__PREFIX__scplogs`"));
        db->exec(db->p("DELETE FROM `__PREFIX__serveractivity_logs`"));
        std::string copy_dir = st::log_dir() + "/copy/" + login;
        std::string status_name = "mcopy_" + std::string(1, c.mode);
        auto watch = [&c, copy_dir, status_name] {
            arm_interrupt();
            pthread_t engine = pthread_self();
            std::string remote = c.remote;
            char role = c.role;
            std::thread([copy_dir, status_name, remote, role, engine] {
                auto status_text = [copy_dir, status_name] {
                    for (const auto &n : files_with_prefix(copy_dir, status_name + "_"))
                        return rig::read_all(copy_dir + "/" + n);
                    return std::string();
                };
                std::vector<pid_t> peers;
                while ((peers = remote_scp(remote, role)).empty())
                    usleep(1000);
                while (status_text().find("Size: ") == std::string::npos)
                    usleep(200);
                for (pid_t p : peers)
                    kill(p, SIGSTOP);
                // time to pass what is already on the way and block
                usleep(500 * 1000);
                pthread_kill(engine, SIGINT);
                for (int i = 0; i < 5000; ++i) {
                    std::string t = status_text();
                    if (t.find("\nInterrupted") != std::string::npos || t.find("Closing") != std::string::npos ||
                        t.find("Error") != std::string::npos)
                        break;
                    usleep(2000);
                }
                for (pid_t p : peers)
                    kill(p, SIGKILL);
            }).detach();
        };
        ASSERT_EQ(copy(c.mode, c.first, c.second, status_name.c_str(), watch), 0) << shown() << error_log();

        std::string text = rig::read_all(status_file_path(c.type));
        EXPECT_NE(text.find("\nInterrupted"), std::string::npos) << text << error_log();
        EXPECT_EQ(text.find("Closing"), std::string::npos) << text;
        EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "Interrupted by user");
        EXPECT_EQ(shown().find("Network error"), std::string::npos) << shown();
        EXPECT_EQ(row_status(), "SUCCESS: done");
    }
    EXPECT_EQ(error_log().find("SSH channel read error"), std::string::npos) << error_log();
    EXPECT_EQ(error_log().find("Could not write to channel"), std::string::npos) << error_log();
}

// A download whose server stops answering (a black hole) or dies ends
// after the time-out or at once, says so in the status file and on the
// terminal, and leaves no file that looks complete.
TEST_F(scp, download_from_a_server_that_stops_or_dies_ends_with_an_error)
{
    settings.timeout = 3;
    std::string remote_source = remote_dir + "/big-down.bin";
    {
        int fd = open(remote_source.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256 * 1024 * 1024), 0);
        close(fd);
    }
    struct tcase {
        const char *name;
        int signal;
        const char *code;
    } cases[] = {
        {"stopped", SIGSTOP, "Network error. Cannot read from SSH session: (-9)"},
        {"killed", SIGKILL, "Network error. Cannot read from SSH session: (-"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        db->exec(db->p("DELETE FROM `__PREFIX__scplogs`; DELETE FROM `__PREFIX__sshlogs`"));
        st::private_sshd sshd({}, tmp.file(std::string("sshd-") + c.name + ".log"));
        server = st::make_server(41, "web1", sshd.port(), rig::target("TARGET_USER"));
        std::string copy_dir = st::log_dir() + "/copy/" + login;
        std::string run_id = std::string("mfail") + c.name;
        std::string local = tmp.file(std::string("down-") + c.name);
        int sig = c.signal;
        auto hit = [&sshd, copy_dir, run_id, sig] {
            std::thread([&sshd, copy_dir, run_id, sig] {
                for (;;) {
                    for (const auto &n : files_with_prefix(copy_dir, run_id + "_"))
                        if (rig::read_all(copy_dir + "/" + n).find("%") != std::string::npos) {
                            for (pid_t p : sshd.connection_processes())
                                kill(p, sig);
                            return;
                        }
                    usleep(1000);
                }
            }).detach();
        };
        int rc = copy('D', remote_source, local, run_id.c_str(), hit);
        for (pid_t p : sshd.connection_processes())
            kill(p, SIGKILL);
        ASSERT_EQ(rc, 0) << shown() << error_log();
        std::string text = rig::read_all(status_file_path("rcopy"));
        EXPECT_NE(text.find("%\nError\n"), std::string::npos) << text;
        EXPECT_NE(shown().find(c.code), std::string::npos) << shown();
        EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "Network error");
        auto names = files_with_prefix(tmp.path(), std::string("down-") + c.name + "_web1~");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].size() > 8 && names[0].compare(names[0].size() - 8, 8, ".partial") == 0) << names[0];
    }
}

// A log directory that is full while a download runs (the status file's
// descriptor is made one onto /dev/full, which fails every write with
// ENOSPC): the user is told and the log says so; the file still arrives.
TEST_F(scp, download_whose_status_file_cannot_be_written_says_so)
{
    std::string content = unrepeating_bytes(8 * 1024 * 1024);
    std::string remote_source = tmp.write("remote/full-down.bin", content);
    std::string copy_dir = st::log_dir() + "/copy/" + login;
    auto fill = [copy_dir] {
        // in the child: as soon as the status file exists
        std::thread([copy_dir] {
            for (;;) {
                for (const auto &n : files_with_prefix(copy_dir, "mfull_")) {
                    std::string path = copy_dir + "/" + n;
                    for (int fd = 3; fd < 256; ++fd) {
                        char link[PATH_MAX] = "";
                        ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
                        if (len > 0 && std::string(link, static_cast<size_t>(len)) == path) {
                            int full = open("/dev/full", O_WRONLY);
                            dup2(full, fd);
                            close(full);
                            return;
                        }
                    }
                }
                usleep(200);
            }
        }).detach();
    };
    std::string local = tmp.file("full-down");
    ASSERT_EQ(copy('D', remote_source, local, "mfull", fill), 0) << shown() << error_log();
    EXPECT_NE(shown().find("Copy status could not be written."), std::string::npos) << shown();
    EXPECT_NE(error_log().find("Could not write to SCP status file (" + copy_dir + "/mfull_"), std::string::npos)
        << error_log();
    EXPECT_NE(error_log().find("): (28) No space left on device"), std::string::npos) << error_log();
    EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "Completed");
}

TEST_F(scp, a_slow_server_that_keeps_moving_does_not_end_the_copy_on_the_time_out)
{
    // The server's side runs in short bursts between pauses, each shorter
    // than the time-out, so the copy moves all along but spends most of its
    // time waiting for window space or data.
    settings.timeout = 3;
    std::string content = unrepeating_bytes(4 * 1024 * 1024);
    std::string local = tmp.write("slow-up.bin", content);
    std::string remote_source = tmp.write("remote/slow-down.bin", content);
    const auto cases = both_ways(local, remote_dir + "/slow-up-copy.bin", remote_source, tmp.file("slow-down"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        db->exec(db->p("DELETE FROM `__PREFIX__scplogs`; DELETE FROM `__PREFIX__sshlogs`"));
        std::string remote = c.remote;
        char role = c.role;
        std::string copy_dir = st::log_dir() + "/copy/" + login;
        std::string run_id = std::string("mslow") + c.mode;
        auto throttle = [remote, role, copy_dir, run_id] {
            std::thread([remote, role, copy_dir, run_id] {
                std::vector<pid_t> peers;
                while ((peers = remote_scp(remote, role)).empty())
                    usleep(1000);
                // from the start of the transfer on
                auto started = [copy_dir, run_id] {
                    for (const auto &n : files_with_prefix(copy_dir, run_id + "_"))
                        if (rig::read_all(copy_dir + "/" + n).find("Size: ") != std::string::npos)
                            return true;
                    return false;
                };
                while (!started())
                    usleep(1000);
                for (;;) {
                    for (pid_t p : peers)
                        kill(p, SIGSTOP);
                    usleep(2000 * 1000);
                    bool alive = false;
                    for (pid_t p : peers)
                        alive = kill(p, SIGCONT) == 0 || alive;
                    if (!alive)
                        return;
                    usleep(20 * 1000);
                }
            }).detach();
        };
        int rc = copy(c.mode, c.first, c.second, run_id.c_str(), throttle);
        // a copy that ended while the server's side was paused leaves it paused
        for (pid_t p : remote_scp(c.remote, c.role))
            kill(p, SIGCONT);
        ASSERT_EQ(rc, 0) << shown() << error_log();

        std::string text = rig::read_all(status_file_path(c.type));
        EXPECT_NE(text.find("...100%\nClosing... done"), std::string::npos) << text << error_log();
        EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "Completed");
        EXPECT_EQ(shown().find("Network error"), std::string::npos) << shown();
    }
    EXPECT_TRUE(rig::read_all(remote_dir + "/slow-up-copy.bin") == content) << "the upload differs";
    auto got = files_with_prefix(tmp.path(), "slow-down_web1~");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(rig::read_all(tmp.file(got[0])) == content) << "the download differs";
}

TEST_F(scp, upload_of_a_file_that_shrinks_meanwhile_is_no_completed_copy)
{
    std::string local = tmp.file("shrinking.bin");
    {
        int fd = open(local.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256 * 1024 * 1024), 0);
        close(fd);
    }
    std::string copy_dir = st::log_dir() + "/copy/" + login;
    auto watch = [copy_dir, local] {
        std::thread([copy_dir, local] {
            for (;;) {
                for (const auto &n : files_with_prefix(copy_dir, "mcopy1_")) {
                    if (rig::read_all(copy_dir + "/" + n).find("Size: ") != std::string::npos) {
                        (void)!truncate(local.c_str(), 0);
                        return;
                    }
                }
                usleep(200);
            }
        }).detach();
    };
    ASSERT_EQ(copy('C', local, remote_dir + "/shrinking.bin", "mcopy1", watch), 0) << shown() << error_log();

    std::string text = rig::read_all(status_file_path("copy"));
    EXPECT_NE(text.find("\nError"), std::string::npos) << text;
    EXPECT_EQ(text.find("...100%"), std::string::npos) << text;
    EXPECT_EQ(db->value(db->p("SELECT `status` FROM `__PREFIX__scplogs`")), "File error");
    EXPECT_NE(error_log().find("Could not read file (" + local + "): (0)"), std::string::npos) << error_log();
}

}  // namespace
