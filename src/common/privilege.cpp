#include "common/privilege.h"

#include "common/clock.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

extern char **environ;

void mark_non_dumpable()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {

// What sshd gives a login, and the locale and time zone the user chose.
// Not HOME: with it, libraries read the home's files inside this process
// (ncurses and readline's libtinfo a terminal description under
// ~/.terminfo, before the system's); the home is named by the passwd entry
// where the shell itself needs it.
bool kept_variable(std::string_view name)
{
    static constexpr std::string_view kept[] = {"TERM",       "LANG",    "TZ",    "SSH_CONNECTION",
                                                "SSH_CLIENT", "SSH_TTY", "USER",  "SSH_ORIGINAL_COMMAND",
                                                "LOGNAME",    "SHELL",   "MAIL"};
    for (std::string_view k : kept)
        if (name == k)
            return true;
    return name.size() > 3 && name.substr(0, 3) == "LC_";
}

constexpr const char *safe_path = "/usr/local/bin:/usr/bin:/bin";
// Readline's key map: the system's alone. Without HOME it would still find
// ~/.inputrc through the passwd entry.
constexpr const char *system_inputrc = "/etc/inputrc";

// The whole environment of a program krsh starts for its own purpose.
// sbin: a mail transfer agent's sendmail and the programs it hands on to.
const char *const own_purpose_environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/", nullptr};

}  // namespace

void scrub_environment()
{
    std::vector<std::pair<std::string, std::string>> kept;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && kept_variable(entry.substr(0, eq)))
            kept.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    clearenv();
    for (const auto &[name, value] : kept)
        setenv(name.c_str(), value.c_str(), 1);
    setenv("PATH", safe_path, 1);
    setenv("LDAPNOINIT", "1", 1);
    setenv("INPUTRC", system_inputrc, 1);
}

namespace {

// The installation's group as the setgid binary got it; the real group
// when the binary runs without it (a copy, a test).
gid_t installation_gid = static_cast<gid_t>(-1);
thread_local int scope_depth = 0;
thread_local bool scope_raised = false;

// The calling thread alone: the system call, not glibc's wrapper, which
// changes every thread of the process.
int set_thread_egid(gid_t gid)
{
    return static_cast<int>(syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)));
}

}  // namespace

bool settle_user_group()
{
    gid_t r, e, s;
    if (getresgid(&r, &e, &s) != 0)
        return false;
    installation_gid = s;
    if (e != r && setresgid(static_cast<gid_t>(-1), r, static_cast<gid_t>(-1)) != 0)
        return false;
    mark_non_dumpable();
    return getegid() == r;
}

group_scope::group_scope(group_use why, bool needed) : why_(why), taken_(needed)
{
    if (!taken_)
        return;
    if (scope_depth++ > 0)
        return;
    const gid_t real = getgid();
    if (installation_gid == static_cast<gid_t>(-1) || installation_gid == real)
        return;
    // a failure leaves the user's group: the operation is then refused
    // like one the group may not do, never done with another group
    scope_raised = set_thread_egid(installation_gid) == 0;
    mark_non_dumpable();
}

group_scope::~group_scope()
{
    if (!taken_ || --scope_depth > 0)
        return;
    if (scope_raised) {
        if (set_thread_egid(getgid()) != 0)
            _exit(1);  // never go on with the group
        scope_raised = false;
        mark_non_dumpable();
    }
}

int drop_group_privilege()
{
    gid_t real = getgid();
    if (setresgid(real, real, real) != 0)
        return -1;
    gid_t r, e, s;
    if (getresgid(&r, &e, &s) != 0 || e != real || s != real)
        return -1;
    mark_non_dumpable();
    return 0;
}

int exit_code_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int run_program(const std::vector<std::string> &argv, const run_options &opts, bool *written)
{
    if (written)
        *written = false;
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    if (opts.input && pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;

    pid_t pid = fork();
    if (pid < 0) {
        if (opts.input) {
            close(pipefd[0]);
            close(pipefd[1]);
        }
        return -1;
    }
    if (opts.timed_out)
        *opts.timed_out = false;
    const bool limited = opts.time_limit_ms > 0;
    const long long deadline = limited ? clock_ms() + opts.time_limit_ms : 0;
    if (pid == 0) {
        if (limited)
            setpgid(0, 0);
        if (drop_group_privilege() != 0)
            _exit(126);
        if (opts.reset_signals) {
            for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTSTP, SIGXFSZ})
                signal(sig, SIG_DFL);
        }
        if (opts.input && dup2(pipefd[0], 0) < 0)
            _exit(126);
        if (opts.close_stdout) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, 1);
        }
        if (opts.own_purpose) {
            if (chdir("/") != 0)
                _exit(126);
            execve(args[0], args.data(), const_cast<char *const *>(own_purpose_environment));
        } else {
            execv(args[0], args.data());
        }
        _exit(127);
    }

    if (limited)
        setpgid(pid, pid);  // either side may come first
    auto time_left_ms = [&]() -> int {
        long long left = deadline - clock_ms();
        return left > 0 ? static_cast<int>(left) : 0;
    };
    bool expired = false;
    bool all = true;
    if (opts.input) {
        close(pipefd[0]);
        if (limited)
            fcntl(pipefd[1], F_SETFL, O_NONBLOCK);
        // A child that exits early must not kill us with SIGPIPE.
        struct sigaction ign = {}, old = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        const char *p = opts.input->data();
        size_t left = opts.input->size();
        while (left > 0) {
            ssize_t n = write(pipefd[1], p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && limited) {
                // a child that reads nothing holds us only until the limit
                pollfd pfd = {pipefd[1], POLLOUT, 0};
                if (time_left_ms() > 0 && poll(&pfd, 1, time_left_ms()) >= 0 && time_left_ms() > 0)
                    continue;
                expired = true;
            }
            if (n <= 0) {
                all = false;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        close(pipefd[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    int status = 0;
    if (limited) {
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                break;
            if (r < 0 && errno != EINTR)
                return -1;
            if (expired || time_left_ms() == 0) {
                // what it started goes too: a mail program hands on to others
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                expired = true;
                while (waitpid(pid, &status, 0) < 0)
                    if (errno != EINTR)
                        return -1;
                break;
            }
            poll(nullptr, 0, std::min(time_left_ms(), 20));
        }
        if (opts.timed_out)
            *opts.timed_out = expired;
    } else {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
    }
    if (written)
        *written = all;
    return status;
}
