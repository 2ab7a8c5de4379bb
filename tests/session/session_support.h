// What the session tests share: a child process on a real pty that runs a
// piece of the shell, a private sshd with its own log, records for servers,
// settings and key material, and independent checks of recordings with the
// openssl command.
#pragma once

#include "support/loopback.h"
#include "support/rig.h"
#include "support/targets.h"
#include "support/testdb.h"

#include "common/clock.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/startup.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace st {

// Process-wide set-up of the libraries, as main does it.
class library_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // keeps the providers it loads, so that nothing of them is left
        // unowned when OpenSSL cleans up at exit
        ASSERT_TRUE(init_crypto());
        init_ssh_library();
        // the gateway's key, read once as main reads it at start-up
        load_gateway_key();
        signal(SIGPIPE, SIG_IGN);
    }
};

inline bool services_up()
{
    return rig::available() && rig::targets_available();
}

#define SKIP_WITHOUT_RIG()                                                                 \
    do {                                                                                   \
        if (!st::services_up())                                                            \
            GTEST_SKIP() << "test services are not running (scripts/rig/start + targets)"; \
    } while (0)

using rig::free_port;
using rig::unclaimed_port;

using rig::loopback_listener;

// A piece of the shell running as a child process whose terminal is a real
// pty; the test is the user on the other side.
class pty_child {
public:
    pty_child() = default;
    ~pty_child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    pty_child(const pty_child &) = delete;
    pty_child &operator=(const pty_child &) = delete;

    // Runs fn in the child with its standard error appended to error_log;
    // the child's exit status is fn's result.
    void start(const std::function<int()> &fn, const std::string &error_log, int cols = 100, int rows = 40)
    {
        winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        fflush(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            signal(SIGINT, SIG_IGN);
            struct sigaction sa = {};
            sa.sa_handler = on_window_resize;
            sa.sa_flags = SA_RESTART;
            sigaction(SIGWINCH, &sa, nullptr);
            if (!freopen(error_log.c_str(), "a", stderr))
                _exit(120);
            setvbuf(stderr, nullptr, _IOLBF, 0);
            set_main_thread();
            int rc = 0;
            // an exception ends the piece as it ends the shell, never by
            // going on with the test in the child
            try {
                rc = fn();
            } catch (...) {
                std::terminate();
            }
            fflush(stdout);
            fflush(stderr);
            _exit(rc);
        }
        ASSERT_GT(pid_, 0) << "forkpty failed";
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }

    pid_t pid() const { return pid_; }

    // Reads what the child wrote for up to ms milliseconds.
    void pump(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            if (left < 0)
                left = 0;
            pollfd p = {master_, POLLIN, 0};
            int r = poll(&p, 1, left);
            if (r > 0) {
                char buf[65536];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) {
                    out_.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    eof_ = true;
                    return;
                }
            }
            if (left == 0)
                return;
        }
    }

    // Reads at most `most` bytes of what the child wrote, waiting up to ms
    // milliseconds for them: a terminal slower than the child.
    void pump_slowly(size_t most, int ms)
    {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return;
        std::string buf(most, '\0');
        ssize_t n = read(master_, buf.data(), buf.size());
        if (n > 0)
            out_.append(buf.data(), static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            eof_ = true;
    }

    // Waits until the output after the last match shows `text`; a bound on
    // a hang, not a speed requirement.
    bool wait_for(const std::string &text, int limit_seconds = 30)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            size_t at = out_.find(text, mark_);
            if (at != std::string::npos) {
                mark_ = at + text.size();
                return true;
            }
            if (eof_ || std::chrono::steady_clock::now() > until)
                return false;
            pump(100);
        }
    }

    void send(const std::string &keys)
    {
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(master_, keys.data() + done, keys.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                pump(20);
        }
    }

    // Types `keys` as a paste would, for at most `limit_seconds`, reading
    // the output meanwhile: the bytes the terminal took (all of them, or
    // fewer when the shell stopped reading or ended).
    size_t paste(const std::string &keys, int limit_seconds)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        size_t done = 0;
        while (done < keys.size() && !eof_ && std::chrono::steady_clock::now() < until) {
            ssize_t n = write(master_, keys.data() + done, std::min<size_t>(keys.size() - done, 65536));
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                pump(20);
        }
        return done;
    }

    void resize(int cols, int rows)
    {
        winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        ioctl(master_, TIOCSWINSZ, &ws);
    }

    // Waits for the child's end while reading its output; its exit status,
    // or -1 when it had to be killed.
    int wait_exit(int limit_seconds = 60)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                pump(50);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -1;
            }
            pump(100);
        }
    }

    const std::string &output() const { return out_; }
    // Forgets what was read but the last `keep` bytes, for a test that
    // reads a flood of output.
    void drop_output(size_t keep)
    {
        if (out_.size() > keep)
            out_.erase(0, out_.size() - keep);
        mark_ = 0;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string out_;
    size_t mark_ = 0;
    bool eof_ = false;
};

// The fields of the process's stat line after its command name: the
// state first (field 3 of the line), utime 12th (field 14), stime 13th.
inline std::vector<std::string> stat_fields(pid_t pid)
{
    // the process may end between open and read: read_all gives "" then,
    // where a stream iterator throws
    std::string text = rig::read_all("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> f;
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return f;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string w;
    while (fields >> w)
        f.push_back(w);
    return f;
}

// CPU seconds (user + system) the process has used.
inline double cpu_seconds(pid_t pid)
{
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13)
        return -1;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

// Waits until the process sleeps: what it was doing when the test looked
// has been done, and it waits for the next thing to happen. A bound on a
// hang.
inline bool wait_until_asleep(pid_t pid, int limit_seconds = 30)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    for (;;) {
        std::vector<std::string> f = stat_fields(pid);
        if (!f.empty() && f[0] == "S")
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        poll(nullptr, 0, 10);
    }
}

// Every process below `pid` (its children, theirs, ...).
inline std::vector<pid_t> descendants(pid_t pid)
{
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    for (const rig::process_info &p : rig::processes()) {
        std::vector<std::string> f = stat_fields(p.pid);
        if (f.size() > 1)
            all.emplace_back(p.pid, static_cast<pid_t>(std::stol(f[1])));
    }
    std::vector<pid_t> found = {pid};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto &[child, parent] : all)
            if (parent == found[i])
                found.push_back(child);
    found.erase(found.begin());
    return found;
}

// A clock the test moves forward, for itself and the children it forks:
// the wall clock plus an offset in memory shared with them. Installed
// while it lives.
class shifted_clock {
public:
    shifted_clock()
    {
        void *page = mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
        if (page == MAP_FAILED)
            abort();
        offset_ = new (page) std::atomic<long long>(0);
        current() = offset_;
        set_test_clock(&now);
    }
    ~shifted_clock()
    {
        set_test_clock(nullptr);
        current() = nullptr;
        munmap(offset_, sizeof *offset_);
    }
    shifted_clock(const shifted_clock &) = delete;
    shifted_clock &operator=(const shifted_clock &) = delete;

    void advance(int seconds) { *offset_ += seconds; }

private:
    static std::atomic<std::atomic<long long> *> &current()
    {
        static std::atomic<std::atomic<long long> *> offset{nullptr};
        return offset;
    }
    static time_t now() { return time(nullptr) + static_cast<time_t>(current().load()->load()); }

    std::atomic<long long> *offset_;
};

// An sshd of the test's own, with the targets' keys and accounts and a
// log that only this test's connections write. It runs as the targets'
// daemons do, under the name of their PAM service, which alone takes the
// accounts' passwords.
class private_sshd {
public:
    // config: a configuration file of its own instead of the targets' one
    explicit private_sshd(const std::vector<std::string> &options, const std::string &log,
                          const std::string &config = "")
        : log_(log)
    {
        port_ = free_port();
        std::vector<std::string> args = {rig::target("TARGET_SSHD"), "-D", "-f",
                                         config.empty() ? rig::target("TARGET_SSHD_CONFIG") : config,
                                         "-p", std::to_string(port_), "-E", log_, "-o", "PidFile=none"};
        for (const auto &o : options) {
            args.push_back("-o");
            args.push_back(o);
        }
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && !answers(); ++i)
            usleep(20000);
    }
    ~private_sshd()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    private_sshd(const private_sshd &) = delete;
    private_sshd &operator=(const private_sshd &) = delete;

    int port() const { return port_; }
    std::string log() const { return rig::read_all(log_); }
    // The processes that serve the connections made so far.
    std::vector<pid_t> connection_processes() const { return descendants(pid_); }

    // The authentication attempts of the clients, in order: one
    // "publickey" per key offered (its signed follow-up is not counted),
    // the other methods as asked; "none" is left out.
    std::vector<std::string> methods() const
    {
        std::vector<std::string> m;
        std::istringstream in(log());
        std::string line;
        std::regex re("userauth-request for user \\S+ service ssh-connection method (\\S+)");
        std::smatch match;
        while (std::getline(in, line)) {
            if (line.find("userauth_pubkey: publickey test") != std::string::npos)
                m.push_back("publickey");
            else if (std::regex_search(line, match, re) && match[1] != "publickey" && match[1] != "none")
                m.push_back(match[1]);
        }
        return m;
    }

private:
    bool answers() const
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = false;
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            char buf[8] = "";
            timeval tv = {2, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ok = recv(s, buf, 4, MSG_WAITALL) == 4 && memcmp(buf, "SSH-", 4) == 0;
        }
        close(s);
        return ok;
    }

    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

inline std::string key_text(const std::string &path)
{
    return rig::read_all(path);
}

// A target server as the loaders would leave it: its own credentials, no
// escalation, first contact (no fingerprint).
inline std::unique_ptr<server_record> make_server(int id, const std::string &name, int port, const std::string &user,
                                                  const std::string &password = "")
{
    auto s = std::make_unique<server_record>();
    *s = server_record{};
    s->id = id;
    s->ssh_port = port;
    s->servergroup_id = -1;
    s->is_hostnode = 'N';
    s->ignore_subssh = 'N';
    set_field(s->name, name);
    set_field(s->password, password);
    s->keep_password = 'Y';
    set_field(s->ip_address, "127.0.0.1");
    s->enable_ssh = 'Y';
    set_field(s->ssh_user, user);
    s->switch_sudo = 'N';
    s->use_dns = 'N';
    return s;
}

inline settings_record make_settings()
{
    settings_record st = {};
    st.timeout = 15;
    st.default_ssh_port = 22;
    st.use_dns = 'N';
    st.user_pass_through = 'N';
    return st;
}

inline key_material make_keys()
{
    key_material k = {};
    set_field(k.log_passphrase, "Rec-pass-1");
    set_field(k.log_salt, "Sa1t-8by");
    set_field(k.node_name, "node1");
    return k;
}

inline user_record make_user(int id)
{
    user_record u = {};
    u.id = id;
    u.usergroup_id = 2;
    u.status = 1;
    u.command_guard_type = 'A';
    u.user_pass_through = 'N';
    return u;
}

// The RC4 key of the recordings, derived with the openssl command alone:
// the first 16 bytes of SHA-1(SHA-1(pass phrase | salt)).
inline std::string recording_key_hex(const key_material &k)
{
    rig::temp_dir t;
    std::string in = t.write("in", std::string(k.log_passphrase) + std::string(k.log_salt, 8));
    std::string out;
    rig::run("openssl dgst -sha1 -binary " + rig::shell_quote(in) +
                 " | openssl dgst -sha1 -binary | head -c 16 | od -An -tx1 | tr -d ' \\n'",
             &out);
    return out;
}

// A recording decrypted by the openssl command.
inline std::string openssl_decrypt(const std::string &path, const std::string &key_hex)
{
    std::string out;
    int rc = rig::run("openssl enc -d -rc4 -K " + key_hex + " -provider legacy -provider default -in " +
                          rig::shell_quote(path),
                      &out);
    EXPECT_EQ(rc, 0) << "openssl enc failed on " << path;
    return out;
}

inline std::string log_dir()
{
    return rig::dir() + "/log";
}

// For the calling process (a child the test forked) and what it starts:
// the log tree laid out as an installation has it, on a small file system
// of its own that is full, in a mount namespace of the process's own.
// Directories and empty files can still be made there; no byte can be
// written. false when that cannot be set up.
inline bool full_log_tree()
{
    const std::string tree = log_dir();
    struct group *g = getgrnam("krsh");
    if (!g || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("krsh-full", tree.c_str(), "tmpfs", 0, "size=64k,mode=750") != 0 || chown(tree.c_str(), 0, g->gr_gid) != 0)
        return false;
    for (const char *kind : {"input", "full", "output", "copy"}) {
        std::string dir = tree + "/" + kind;
        if (mkdir(dir.c_str(), 01770) != 0 || chown(dir.c_str(), 0, g->gr_gid) != 0 || chmod(dir.c_str(), 01770) != 0)
            return false;
    }
    int fd = open((tree + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    return errno == ENOSPC;
}

// A private database, records for one user and the engine run in a child
// on a pty.
class engine_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_RIG();
        db = std::make_unique<rig::test_database>();
        db->use_socket();
        settings = st::make_settings();
        user = st::make_user(4);
        keys = st::make_keys();
    }

    void add_server_row(const server_record &s)
    {
        db->exec(db->p("INSERT INTO `__PREFIX__servers` (`id`, `name`, `ssh_port`, `ssh_user`, `fingerprint`, "
                       "`enable_ssh`, `use_dns`) VALUES (" +
                       std::to_string(s.id) + ", '" + s.name + "', " + std::to_string(s.ssh_port) + ", '" +
                       s.ssh_user + "', '" + s.fingerprint + "', '" + std::string(1, s.enable_ssh) + "', 'N')"));
        db->exec(db->p("INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (" + std::to_string(s.id) +
                       ", '127.0.0.1', 1)"));
    }

    // Runs the engine in a child on a pty: a command as a parallel run, or
    // an interactive login (command null) that the script drives.
    int run(const server_record &s, const char *command, const char *run_id = "mtest1", int virtual_flag = 0,
            const std::function<void(st::pty_child &)> &script = {})
    {
        child = std::make_unique<st::pty_child>();
        child->start(
            [&] {
                if (in_child)
                    in_child();
                return run_server_session("xterm", login.c_str(), user, 21, prefs, settings, s, command, 'S', nullptr,
                                          run_id, keys, virtual_flag);
            },
            tmp.file("krsh.log"));
        if (script)
            script(*child);
        return child->wait_exit(90);
    }

    std::string shown() const { return child->output(); }
    std::string error_log() const { return rig::read_all(tmp.file("krsh.log")); }
    std::string row_status() const
    {
        return db->value(db->p("SELECT `status` FROM `__PREFIX__serveractivity_logs`"));
    }
    int count(const std::string &table) const
    {
        return std::stoi(db->value(db->p("SELECT COUNT(*) FROM `__PREFIX__" + table + "`")));
    }

    rig::temp_dir tmp;
    std::string login = "gw_engine";
    std::unique_ptr<rig::test_database> db;
    settings_record settings{};
    user_record user{};
    preferences_record prefs{};
    key_material keys{};
    // run in the engine's child before the engine starts
    std::function<void()> in_child;
    std::unique_ptr<st::pty_child> child;
};


}  // namespace st
