// Paste speed of the interactive relay on one of the rig's loopback target
// daemons: a paste into a program that reads it while the terminal echoes,
// without echo (where the relay counts what the terminal took), and raw
// without echo (where nothing answers the keys). Prints MB/s per terminal.
//
// paste_speed_bench [--mb N] [--runs N]   (the rig and its targets must run)
#include "bench_target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// The user's side of the login's terminal.
class terminal {
public:
    explicit terminal(int master) : master_(master) { fcntl(master_, F_SETFL, O_NONBLOCK); }

    // Reads what comes until `text` shows after the last match, or the
    // limit passes.
    bool wait_for(const std::string &text, int limit_seconds)
    {
        const auto until = steady::now() + std::chrono::seconds(limit_seconds);
        while (seen_.find(text, mark_) == std::string::npos) {
            if (steady::now() > until || !pump(100))
                return false;
        }
        mark_ = seen_.find(text, mark_) + text.size();
        return true;
    }

    // Writes all of `keys`, reading meanwhile so that echo never blocks.
    bool paste(const std::string &keys, int limit_seconds)
    {
        const auto until = steady::now() + std::chrono::seconds(limit_seconds);
        size_t done = 0;
        while (done < keys.size()) {
            if (steady::now() > until)
                return false;
            ssize_t n = write(master_, keys.data() + done, std::min<size_t>(keys.size() - done, 65536));
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (!pump(10))
                return false;
        }
        return true;
    }

private:
    // false once the login's end closed the terminal
    bool pump(int ms)
    {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[65536];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        // only the tail matters: the echo of a paste is as long as the paste
        seen_.append(buf, static_cast<size_t>(n));
        if (seen_.size() > (1u << 20)) {
            size_t cut = seen_.size() - 4096;
            seen_.erase(0, cut);
            mark_ = mark_ > cut ? mark_ - cut : 0;
        }
        return true;
    }

    int master_;
    std::string seen_;
    size_t mark_ = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    const auto [mb, runs] = bench::read_size_and_runs(argc, argv, {4, 3});
    if (!bench::set_up("paste_speed_bench"))
        return 2;
    rig::test_database db;
    db.use_socket();
    const server_record server = bench::target_server(db);
    const bench::engine_records r;
    rig::temp_dir tmp;
    const std::string log = tmp.file("krsh.log");

    std::string paste;
    const std::string line = std::string(63, 'p') + "\n";
    while (paste.size() < static_cast<size_t>(mb) << 20)
        paste += line;

    struct terminal_kind {
        const char *name;
        const char *setup;
    };
    const terminal_kind kinds[] = {
        {"echo", ""},
        {"no echo", "stty -echo; "},
        {"raw, no echo", "stty raw -echo; "},
    };
    printf("paste of %d MiB into `cat > /dev/null` on a loopback target, median of %d runs\n", mb, runs);
    int failures = 0;
    for (const terminal_kind &k : kinds) {
        std::vector<double> seconds;
        for (int run = 0; run < runs; ++run) {
            int master = -1;
            pid_t pid = bench::fork_session_terminal(log, &master);
            if (pid == 0) {
                _exit(run_server_session("xterm", "bench", r.user, 21, r.prefs, r.settings, server, nullptr, 'S',
                                         nullptr, "", r.keys, 0));
            }
            terminal t(master);
            bool ok = t.wait_for(rig::target("TARGET_USER_PROMPT"), 30);
            // raw: the program reads up to a line of its own, the end of the paste
            std::string program = std::string(k.setup) +
                                  (std::string(k.setup).find("raw") != std::string::npos
                                       ? "sed '/^end$/q' > /dev/null"
                                       : "cat > /dev/null") +
                                  "; stty sane; echo pasted-$((6*7))\r";
            if (ok) {
                ok = t.paste(program, 10) && t.wait_for("\n", 10);
                // the program has started once the shell is quiet again
                usleep(300000);
            }
            const auto start = steady::now();
            ok = ok && t.paste(paste, 600);
            if (ok)
                ok = t.paste(std::string(k.setup).find("raw") != std::string::npos ? "end\n" : "\x04", 10) &&
                     t.wait_for("pasted-42", 600);
            const double s = std::chrono::duration<double>(steady::now() - start).count();
            if (ok)
                seconds.push_back(s);
            else
                ++failures;
            t.paste("exit\r", 5);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            close(master);
        }
        double m = bench::median(seconds);
        printf("%-14s %8.1f MB/s", k.name, m > 0 ? mb * 1048576.0 / 1e6 / m : 0.0);
        if (seconds.size() < static_cast<size_t>(runs))
            printf("   failed: %zu of %d", runs - seconds.size(), runs);
        printf("\n");
    }
    if (failures)
        printf("krsh.log:\n%s", rig::read_all(log).c_str());
    return failures ? 1 : 0;
}
