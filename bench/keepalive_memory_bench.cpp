// Heap growth of an idle interactive login: libssh2 1.10 keeps every
// keep-alive reply it receives for as long as the session lives, so a
// login that asks for replies grows while nobody types. An engine in a
// child on a pty logs in to a loopback target and sits at the prompt; a
// thread in it samples the heap in use. Prints the growth, measured over
// the idle time and scaled to an hour, per `timeout` setting.
//
// keepalive_memory_bench [--seconds N] [--timeouts 30,0]
//   (the rig and its targets must run)
#include "bench_target.h"

#include "db/preferences.h"
#include "db/settings.h"
#include "db/user.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the child's sampler shares with the parent.
struct heap_sample {
    std::atomic<long long> in_use{-1};
    std::atomic<bool> stop{false};
};

// Reads the pty until `text` has shown or `ms` have passed; whatever
// comes is kept in `seen`.
bool read_until(int fd, std::string &seen, const std::string &text, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!text.empty() && seen.find(text) != std::string::npos)
            return true;
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return text.empty();
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min(left, 200LL))) > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, static_cast<size_t>(n));
        }
    }
}

struct run_result {
    bool ok = false;
    double idle_seconds = 0;
    long long growth = 0;
    std::string failure;
};

run_result idle_login(const server_record &server, const settings_record &settings, int seconds,
                      const std::string &log)
{
    run_result r;
    auto *sample = static_cast<heap_sample *>(
        mmap(nullptr, sizeof(heap_sample), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (sample == MAP_FAILED) {
        r.failure = "mmap failed";
        return r;
    }
    new (sample) heap_sample;
    user_record user{};
    user.id = 4;
    user.status = 1;
    preferences_record prefs{};
    key_material keys{};
    int master = -1;
    pid_t pid = bench::fork_session_terminal(log, &master);
    if (pid == 0) {
        std::thread sampler([sample] {
            while (!sample->stop.load()) {
                sample->in_use = static_cast<long long>(mallinfo2().uordblks);
                usleep(200000);
            }
        });
        int rc = run_server_session("xterm", "bench", user, 21, prefs, settings, server, nullptr, 'S', nullptr, "",
                                    keys, 0);
        sample->stop = true;
        sampler.join();
        fflush(nullptr);
        _exit(rc);
    }
    std::string seen;
    const std::string prompt = rig::target("TARGET_USER_PROMPT");
    if (pid < 0 || !read_until(master, seen, prompt, 30000)) {
        r.failure = "no prompt: " + seen;
    } else {
        // the login's own allocations are done once the prompt has shown
        read_until(master, seen, "", 3000);
        long long start_heap = sample->in_use.load();
        auto start = std::chrono::steady_clock::now();
        seen.clear();
        read_until(master, seen, "", seconds * 1000);
        long long end_heap = sample->in_use.load();
        r.idle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.growth = end_heap - start_heap;
        if (seen.find("Timeout waiting for server response.") != std::string::npos)
            r.failure = "the login ended as silent";
        else
            r.ok = start_heap >= 0 && end_heap >= 0;
        if (write(master, "exit\r", 5) != 5)
            r.failure = "could not end the login";
    }
    if (pid > 0) {
        read_until(master, seen, "", 3000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (master >= 0)
        close(master);
    munmap(sample, sizeof(heap_sample));
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    int seconds = 180;
    std::vector<int> timeouts = {30, 0};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") {
            seconds = atoi(argv[i + 1]);
        } else if (a == "--timeouts") {
            timeouts.clear();
            std::istringstream list(argv[i + 1]);
            std::string t;
            while (std::getline(list, t, ','))
                timeouts.push_back(atoi(t.c_str()));
        }
    }
    if (!bench::set_up("keepalive_memory_bench"))
        return 2;
    rig::test_database db;
    db.use_socket();
    const server_record server = bench::target_server(db);

    rig::temp_dir tmp;
    printf("heap growth of an idle interactive login, %d s at the prompt per setting\n", seconds);
    int failures = 0;
    for (int timeout : timeouts) {
        settings_record settings{};
        settings.timeout = timeout;
        settings.use_dns = 'N';
        run_result r = idle_login(server, settings, seconds, tmp.file("krsh.log"));
        if (!r.ok) {
            ++failures;
            printf("timeout %3d: failed: %s\n", timeout, r.failure.c_str());
            continue;
        }
        double per_hour = static_cast<double>(r.growth) * 3600.0 / r.idle_seconds;
        printf("timeout %3d: %+lld bytes in %.0f s, %+.1f KiB per hour\n", timeout, r.growth, r.idle_seconds,
               per_hour / 1024.0);
    }
    if (failures)
        printf("%s", rig::read_all(tmp.file("krsh.log")).c_str());
    return failures ? 1 : 0;
}
