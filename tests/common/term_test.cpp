/*
 * Tests the terminal, signal and connection helpers of common/term.h, mostly by running each case
 * in a forked child and checking only what comes out: its exact bytes, its exit status and its
 * log. Output that must be exact byte for byte is read from the master side of a raw pty, through
 * spawn_in_pty, read_until and finish, and shown with visible so control bytes are readable in
 * failures. stdout and stderr are captured by pointing the descriptor at a pipe or a temporary
 * file for the length of one call. stalled_listener keeps a connect in progress so timeouts and
 * interrupted waits can be exercised. signal_guard restores a signal's disposition and puts the
 * shared flags interrupted and window_resized back to 'N' when a test ends.
 */
#include "common/term.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Expected as the last bytes of every fatal_exit output, and once more for each end_screen call.
const std::string title_reset = "\033]0;\007";
// The text expected when fatal_exit gets code 1 and no message of its own.
const std::string generic_error = "An error occurred. Please contact administrator.";

// ------------------------------------------------------------ pty children

struct pty_child {
    // Stays -1 if forkpty fails; every test asserts a positive pid before reading.
    pid_t pid = -1;
    // The parent's end of the pty: reading it gives what the child wrote to its standard
    // descriptors, and writing it types into the child's input.
    int master = -1;
};

// Runs body in a child whose standard descriptors are a raw pty (no output
// processing, so the bytes read from the master are exactly those written).
pty_child spawn_in_pty(const std::function<void()> &body, int rows = 24, int cols = 80)
{
    // cfmakeraw turns off output processing, so a "\n" is not widened into "\r\n" on the way out;
    // every "\r\n" in an expected string must therefore have been written by the code under test.
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B38400);
    cfsetospeed(&raw, B38400);
    // Curses and get_window_size in the child see this size, 24 rows by 80 columns unless a caller
    // asks otherwise.
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    pty_child c;
    // Flushing before the fork keeps output still buffered in the test process from being written
    // a second time by the child.
    fflush(nullptr);
    // forkpty returns 0 in the child, whose stdin, stdout and stderr are then the pty's slave
    // side, the child's pid in the parent, and -1 on failure.
    c.pid = forkpty(&c.master, nullptr, &raw, &ws);
    if (c.pid == 0) {
        // SIGALRM then ends the child, which finish reports as 128 + 14 = 142, a status no case
        // expects.
        alarm(20);  // a hung child fails the test instead of blocking it
        body();
        // A body that returns ends here with 99, matching no expected code; _exit skips the atexit
        // handlers and stdio buffers inherited from the test process.
        _exit(99);
    }
    return c;
}

// Reads from the master until the marker shows up (or the child is gone).
bool read_until(int master, std::string &out, const std::string &marker)
{
    char buf[4096];
    // The marker is searched in everything read so far, so a marker split across two reads is
    // still found.
    while (out.find(marker) == std::string::npos) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Both end of file and an error such as EIO, which the master reports once every slave
        // descriptor is closed, mean the child is gone.
        if (n <= 0)
            return false;
        out.append(buf, n);
    }
    return true;
}

// Reads everything up to the child's end and returns its exit status
// (128 + signal when it was killed).
int finish(pty_child &c, std::string &out)
{
    // A marker the children never print, so this reads until the master reports that the child has
    // ended.
    read_until(c.master, out, std::string(1, '\0') + "never");
    close(c.master);
    int status = 0;
    // The wait is retried if a signal interrupts it, so the status is always the child's.
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, exit(2) gives 2, and a child killed by SIGALRM (14) gives 142.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Turns every byte outside printable ASCII into \xNN, so "\r\n" shows as "\x0d\x0a" and a mismatch
// in a control byte is visible in the test's output.
std::string visible(const std::string &s)
{
    std::string v;
    for (unsigned char ch : s) {
        if (ch >= 32 && ch < 127) {
            v += static_cast<char>(ch);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", ch);
            v += hex;
        }
    }
    return v;
}

// Keeps the main thread alive without exiting while a detached worker calls fatal_exit; if nothing
// ends the process, the child's alarm does.
[[noreturn]] void idle_forever()
{
    for (;;)
        pause();
}

// Who calls fatal_exit; with other_thread_stdout_held the main thread holds stdout's lock with
// flockfile and never releases it.
enum class caller { main_thread, other_thread, other_thread_stdout_held };

struct exit_case {
    const char *name;
    int code;
    const char *message;
    caller who;
    const char *pending;  // left in stdout's buffer before the call
    // The complete bytes expected on the pty master, from the first byte to the child's end.
    std::string expected;
};

// A code of 1 with no message prints generic_error framed by "\r\n", a given message is framed the
// same way, and code 2 with no message prints only title_reset.
TEST(FatalExit, WritesExactBytesAndExitsWithTheCode)
{
    const std::string timed_out = "Session timed out due to inactivity";
    const exit_case cases[] = {
        {"generic error", 1, nullptr, caller::main_thread, "", "\r\n" + generic_error + "\r\n" + title_reset},
        {"watchdog message", 0, timed_out.c_str(), caller::main_thread, "", "\r\n" + timed_out + "\r\n" + title_reset},
        {"other code", 2, nullptr, caller::main_thread, "", title_reset},
        {"pending output first", 1, "Bye", caller::main_thread, "pending", "pending\r\nBye\r\n" + title_reset},
        {"thread: generic error", 1, nullptr, caller::other_thread, "",
         "\r\n" + generic_error + "\r\n" + title_reset},
        {"thread: watchdog message", 0, timed_out.c_str(), caller::other_thread, "",
         "\r\n" + timed_out + "\r\n" + title_reset},
        {"thread: other code", 2, nullptr, caller::other_thread, "", title_reset},
        {"thread: pending output first", 0, "Bye", caller::other_thread, "pending", "pending\r\nBye\r\n" + title_reset},
        // The main thread holds stdout (as when blocked in a write): the
        // exiting thread must not wait for it.
        {"thread: stdout held", 0, timed_out.c_str(), caller::other_thread_stdout_held, "",
         "\r\n" + timed_out + "\r\n" + title_reset},
        {"thread: stdout held, generic", 1, nullptr, caller::other_thread_stdout_held, "",
         "\r\n" + generic_error + "\r\n" + title_reset},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pty_child child = spawn_in_pty([&] {
            // Runs in the thread the cases call main_thread, before any call to fatal_exit.
            set_main_thread();
            // stdout is a terminal and therefore line buffered, so "pending" has no newline and
            // stays in the buffer; the expected bytes show it leaves before the message.
            fputs(c.pending, stdout);
            // fatal_exit is expected not to return here; if it did, the worker would call it a
            // second time.
            if (c.who == caller::main_thread)
                fatal_exit(c.code, c.message);
            if (c.who == caller::other_thread_stdout_held)
                flockfile(stdout);
            std::thread worker([&] { fatal_exit(c.code, c.message); });
            worker.detach();
            // The process now ends only through the worker's fatal_exit, or through the alarm.
            idle_forever();
        });
        ASSERT_GT(child.pid, 0);
        std::string out;
        int status = finish(child, out);
        EXPECT_EQ(visible(out), visible(c.expected));
        // The exit status must be exactly the code that was passed in, 0 included.
        EXPECT_EQ(status, c.code);
    }
}

// Two callers at once: exactly one message comes out, and the process ends
// with that caller's code.
TEST(FatalExit, OnlyTheFirstCallerPrintsAndExits)
{
    const struct {
        const char *name;
        bool main_calls;  // else two worker threads race
    } cases[] = {{"two workers", false}, {"main and worker", true}};
    for (const auto &c : cases) {
        // Five rounds per case, because which caller wins the race varies from run to run.
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            pty_child child = spawn_in_pty([&] {
                set_main_thread();
                // Each racer counts itself in and spins until both have arrived, so the two calls
                // overlap as closely as possible.
                std::atomic<int> ready{0};
                auto racer = [&](int code, const char *msg) {
                    ready.fetch_add(1);
                    while (ready.load() < 2) {
                    }
                    fatal_exit(code, msg);
                };
                std::thread first([&] { racer(3, "first"); });
                first.detach();
                // When main_calls is set the main thread is the second racer, and the lines after
                // this run only if its call returns.
                if (c.main_calls)
                    racer(4, "second");
                std::thread second([&] { racer(4, "second"); });
                second.detach();
                idle_forever();
            });
            ASSERT_GT(child.pid, 0);
            std::string out;
            int status = finish(child, out);
            const std::string first = "\r\nfirst\r\n" + title_reset;
            const std::string second = "\r\nsecond\r\n" + title_reset;
            // The exit status names the winner, whose message must then be the whole output; any
            // other status, such as 142 from the alarm or 99, is a failure.
            if (status == 3) {
                EXPECT_EQ(visible(out), visible(first));
            } else if (status == 4) {
                EXPECT_EQ(visible(out), visible(second));
            } else {
                ADD_FAILURE() << "exit status " << status << ", output " << visible(out);
            }
        }
    }
}

// With curses up, the main thread leaves it before printing; a worker
// leaves curses alone and still gets its message out.
TEST(FatalExit, EndsCursesScreen)
{
    const struct {
        const char *name;
        bool from_worker;
        int code;
        const char *message;
        std::string tail;
    } cases[] = {
        {"main thread", false, 1, nullptr, "\r\n" + generic_error + "\r\n" + title_reset},
        {"worker", true, 0, "Session timed out due to inactivity",
         "\r\nSession timed out due to inactivity\r\n" + title_reset},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pty_child child = spawn_in_pty([&] {
            // A terminal type with a known entry, so initscr works whatever TERM the tests were
            // started with.
            setenv("TERM", "vt100", 1);
            set_main_thread();
            initscr();
            printw("menu on screen");
            refresh();
            if (!c.from_worker)
                fatal_exit(c.code, c.message);
            std::thread worker([&] { fatal_exit(c.code, c.message); });
            worker.detach();
            idle_forever();
        });
        ASSERT_GT(child.pid, 0);
        std::string out;
        int status = finish(child, out);
        // Proves that curses had drawn the screen before the exit.
        EXPECT_NE(out.find("menu on screen"), std::string::npos) << visible(out);
        ASSERT_GE(out.size(), c.tail.size());
        // Only the end is compared, because everything before it is curses' own output when it
        // starts and when it leaves.
        EXPECT_EQ(visible(out.substr(out.size() - c.tail.size())), visible(c.tail));
        EXPECT_EQ(status, c.code);
    }
}

TEST(EndScreen, LeavesCursesOnceAndIsHarmlessWithoutIt)
{
    const struct {
        const char *name;
        bool start_curses;
        int calls;
    } cases[] = {{"never started", false, 1}, {"started", true, 1}, {"called twice", true, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pty_child child = spawn_in_pty([&] {
            setenv("TERM", "vt100", 1);
            set_main_thread();
            if (c.start_curses) {
                initscr();
                refresh();
            }
            for (int i = 0; i < c.calls; ++i)
                end_screen(2, nullptr);
            fputs("|done", stdout);
            fflush(stdout);
            // Exits with 1 when curses was started and is still active after the end_screen calls.
            _exit(c.start_curses && !isendwin() ? 1 : 0);
        });
        ASSERT_GT(child.pid, 0);
        std::string out;
        int status = finish(child, out);
        EXPECT_EQ(status, 0);
        std::string tail;
        // One title_reset for each call, including a second call made when curses has already been
        // left.
        for (int i = 0; i < c.calls; ++i)
            tail += title_reset;
        tail += "|done";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(visible(out.substr(out.size() - tail.size())), visible(tail));
        // Without curses, the title resets and the marker must be the only bytes written.
        if (!c.start_curses) {
            EXPECT_EQ(visible(out), visible(tail));
        }
    }
}

// Keys typed before the prompt are thrown away; only a key typed after it
// ends the wait.
TEST(WaitAnyKey, DiscardsTypeAheadAndWaitsForANewKey)
{
    pty_child child = spawn_in_pty([] {
        setenv("TERM", "vt100", 1);
        initscr();
        refresh();
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // Blocks until the "xyz" the parent types has arrived, so there is type-ahead waiting when
        // wait_any_key starts.
        poll(&p, 1, -1);
        fputs("READY", stdout);  // flushed by wait_any_key after draining
        wait_any_key();
        nodelay(stdscr, TRUE);
        // In no-delay mode getch returns ERR when no key is left; "k" must have been taken by
        // wait_any_key and "xyz" thrown away, or the child exits with 3.
        int extra = getch();
        endwin();
        _exit(extra == ERR ? 0 : 3);
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(write(child.master, "xyz", 3), 3);
    std::string out;
    // The parent waits for READY, so "k" is typed only after the type-ahead has been drained.
    ASSERT_TRUE(read_until(child.master, out, "READY")) << visible(out);
    ASSERT_EQ(write(child.master, "k", 1), 1);
    int status = finish(child, out);
    EXPECT_EQ(status, 0);
    // The output is raw, so the "\r\n\n" expected after READY is exactly what wait_any_key wrote.
    EXPECT_NE(out.find("\r\n\n", out.find("READY")), std::string::npos) << visible(out);
}

// ----------------------------------------------------------- window size

TEST(GetWindowSize, ReportsThePtySizeAndFailsOnOtherDescriptors)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Sentinel values: when a call fails they must be left exactly as they were.
    int cols = -7, rows = -9;
    // A pipe is not a terminal, so the call returns 0.
    EXPECT_EQ(get_window_size(p[0], &cols, &rows), 0);
    EXPECT_EQ(cols, -7);
    EXPECT_EQ(rows, -9);
    EXPECT_EQ(get_window_size(-1, &cols, &rows), 0);
    EXPECT_EQ(cols, -7);
    close(p[0]);
    close(p[1]);

    int master, slave;
    winsize ws{};
    ws.ws_row = 33;
    ws.ws_col = 101;
    // A fresh pty with a known size, 33 rows by 101 columns.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    EXPECT_EQ(get_window_size(slave, &cols, &rows), 1);
    EXPECT_EQ(cols, 101);
    EXPECT_EQ(rows, 33);
    // Null output pointers are accepted, and the call still reports success.
    EXPECT_EQ(get_window_size(slave, nullptr, nullptr), 1);
    rows = 0;
    // The master side reports the same size as the slave, and only the pointer given is filled in.
    EXPECT_EQ(get_window_size(master, nullptr, &rows), 1);
    EXPECT_EQ(rows, 33);
    close(slave);
    close(master);
}

// --------------------------------------------------------- plain output

std::string capture_stdout(const std::function<void()> &fn)
{
    // Flushes first so that output buffered earlier does not end up in the pipe.
    fflush(stdout);
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    // After this, restoring stdout closes the only write end, so the read loop below ends at end
    // of file.
    close(p[1]);
    fn();
    // Output that fn leaves in stdout's buffer must reach the pipe before stdout is pointed back.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[256];
    ssize_t n;
    // Nothing reads while fn runs, so its output must fit in the pipe's capacity or fn would
    // block.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(p[0]);
    return out;
}

TEST(TerminalSequences, ClearAndReset)
{
    const struct {
        const char *name;
        void (*fn)();
        std::string bytes;
    } cases[] = {
        {"clear_screen", clear_screen, "\033[H\033[2J"},
        {"reset_terminal", reset_terminal, "\033c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The exact escape sequences written, compared byte for byte.
        EXPECT_EQ(visible(capture_stdout(c.fn)), visible(c.bytes));
    }
}

// ----------------------------------------------------------- drain_stdin

// Each case runs in a child with a pipe as standard input, so a drain that
// never ends shows up as a failed case rather than a hung test program.
TEST(DrainStdin, DiscardsPendingInputAndStopsAtEndOfInput)
{
    // Exit codes the child uses to report which check failed.
    enum { ok = 0, flags_changed = 2, input_left = 3, not_at_end = 4 };
    const struct {
        const char *name;
        std::string pending;
        bool writer_closed;
    } cases[] = {
        {"nothing pending", "", false},
        {"a few bytes", "abc", false},
        {"more than one chunk", std::string(10000, 'q'), false},
        {"end of input", "", true},
        {"bytes then end of input", "abc", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The pending bytes are already in the pipe before the child exists.
        ASSERT_EQ(write(p[1], c.pending.data(), c.pending.size()), static_cast<ssize_t>(c.pending.size()));
        // Closed before the fork, so no process holds a write end and the child's reads reach end
        // of input.
        if (c.writer_closed)
            close(p[1]);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            dup2(p[0], STDIN_FILENO);
            close(p[0]);
            // drain_stdin must leave the descriptor's flags, such as O_NONBLOCK, as it found them.
            int flags_before = fcntl(STDIN_FILENO, F_GETFL);
            drain_stdin();
            if (fcntl(STDIN_FILENO, F_GETFL) != flags_before)
                _exit(flags_changed);
            char ch = 0;
            // After the drain, the next read must report end of input, which is 0.
            if (c.writer_closed)
                _exit(read(STDIN_FILENO, &ch, 1) == 0 ? ok : not_at_end);
            // Anything read now must be what is written after the drain.
            if (write(p[1], "z", 1) != 1 || read(STDIN_FILENO, &ch, 1) != 1 || ch != 'z')
                _exit(input_left);
            _exit(ok);
        }
        // The parent drops its copies, but the child still holds p[1], so in the open cases the
        // pipe never reports end of input and the drain has to stop on its own.
        close(p[0]);
        if (!c.writer_closed)
            close(p[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A drain that never ended shows up here as death by the child's SIGALRM.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), ok);
    }
}

// ------------------------------------------------------------ tcp_connect

int open_fd_count()
{
    int n = 0;
    // The entries also include "." and "..", and the directory's own descriptor; callers only
    // compare two counts, so that constant offset cancels out.
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

int bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The port the kernel chose, since loopback_socket binds to port 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP socket bound to a free loopback port; listening when backlog >= 0.
int loopback_socket(int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port is left at 0, so bind picks a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    // A negative backlog leaves the socket bound but not listening, so every connect to it is
    // refused.
    if (backlog >= 0 && listen(fd, backlog) != 0)
        return -1;
    return fd;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it stays in progress. Fillers are kept until destruction.
struct stalled_listener {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    bool stalled = false;

    stalled_listener()
    {
        // Backlog 0 gives the smallest accept queue the kernel allows.
        fd = loopback_socket(0);
        if (fd < 0)
            return;
        port = bound_port(fd);
        // Up to 16 non-blocking connects are made; while the queue has room each one completes,
        // and the first one still incomplete after a second shows the queue is full.
        for (int i = 0; i < 16 && !stalled; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(s);
            pollfd p{s, POLLOUT, 0};
            // A poll that returns 0 timed out, so that connect is still in progress.
            stalled = poll(&p, 1, 1000) == 0;
        }
    }
    // The fillers are closed too, since each one takes a place in the queue.
    ~stalled_listener()
    {
        for (int s : fillers)
            close(s);
        if (fd >= 0)
            close(fd);
    }
};

// Captures what a call writes to standard error.
std::string capture_stderr(const std::function<void()> &fn)
{
    fflush(stderr);
    // A file rather than a pipe, so any amount of output can be written without a reader.
    char path[] = "/tmp/krsh-stderr.XXXXXX";
    int tmp = mkstemp(path);
    if (tmp < 0)
        return "mkstemp failed";
    // Unlinked at once; the file lives on only through the open descriptor.
    unlink(path);
    int saved = dup(STDERR_FILENO);
    dup2(tmp, STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // The dup'd stderr shares this descriptor's file offset, which is left at the end of the
    // writes, so it is rewound before reading.
    lseek(tmp, 0, SEEK_SET);
    char buf[512];
    ssize_t n;
    while ((n = read(tmp, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(tmp);
    return out;
}

TEST(TcpConnect, ConnectsToAListenerAndRestoresBlockingMode)
{
    int listener = loopback_socket(8);
    ASSERT_GE(listener, 0);
    const int port = bound_port(listener);
    const struct {
        const char *host;
        int timeout;
    } cases[] = {{"127.0.0.1", 5}, {"127.0.0.1", 0}, {"localhost", 3}, {"127.0.0.1", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " timeout " + std::to_string(c.timeout));
        int sock = -1;
        ASSERT_EQ(tcp_connect(&sock, c.host, port, c.timeout, true), 0);
        ASSERT_GE(sock, 0);
        // The connected socket must be handed back in blocking mode.
        EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
        // Accepting and passing "ping" through proves that the socket really reached this
        // listener.
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(write(sock, "ping", 4), 4);
        char buf[4];
        EXPECT_EQ(read(peer, buf, 4), 4);
        close(peer);
        close(sock);
    }
    close(listener);
}

TEST(TcpConnect, RefusedPortIsNotReportedAsConnected)
{
    // Bound but not listening: every connect to it is refused.
    int closed = loopback_socket(-1);
    ASSERT_GE(closed, 0);
    const int port = bound_port(closed);
    const struct {
        const char *host;
        int timeout;
    } cases[] = {{"127.0.0.1", 3}, {"127.0.0.1", 0}, {"localhost", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " timeout " + std::to_string(c.timeout));
        int before = open_fd_count();
        // A non-negative sentinel, so the test can see tcp_connect set -1 on failure.
        int sock = 12345;
        EXPECT_EQ(tcp_connect(&sock, c.host, port, c.timeout, true), -2);
        EXPECT_EQ(sock, -1);
        // The same count as before, so no socket was left open.
        EXPECT_EQ(open_fd_count(), before);
    }
    close(closed);
}

// Names that the resolver rejects without asking a name server. The log
// (standard error) names the host and the resolver's reason, the name as
// printable text.
TEST(TcpConnect, UnresolvableHostOrBadPortFailsWithoutASocket)
{
    // A 70-character label exceeds DNS's 63-byte label limit, so the name is rejected without a
    // query.
    const std::string long_label = std::string(70, 'a') + ".test";
    const struct {
        std::string host;
        int port;
        std::string logged;
    } cases[] = {
        {"no such host", 22, "Cannot find host no such host: "},
        {"bad..name", 22, "Cannot find host bad..name: "},
        {long_label, 22, "Cannot find host " + long_label + ": "},
        {"", 22, "Cannot find host : "},
        {"esc\033[2Jape", 22, "Cannot find host esc?[2Jape: "},
        {"127.0.0.1", 70000, "Cannot connect to 127.0.0.1: port 70000 out of range\n"},
        {"127.0.0.1", -1, "Cannot connect to 127.0.0.1: port -1 out of range\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        int before = open_fd_count();
        int sock = 0;
        int rc = 0;
        std::string err = capture_stderr([&] { rc = tcp_connect(&sock, c.host.c_str(), c.port, 3, true); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(open_fd_count(), before);
        // rfind with position 0 matches only a prefix, so the log must begin with this text.
        EXPECT_EQ(err.rfind(c.logged, 0), 0u) << err;
        // The escape byte in the host name must not reach the log; it shows as '?'.
        EXPECT_EQ(err.find('\033'), std::string::npos) << err;
        if (c.port == 22) {  // the resolver's reason follows, on one line
            // Longer than the prefix plus a newline, so a reason follows the prefix.
            EXPECT_GT(err.size(), c.logged.size() + 1) << err;
        }
    }
}

// No descriptor left for the socket (the open files limit reached, as by a
// parallel run on many servers): the failure is the gateway's own, a
// connect error with its cause in the log, never a server that did not
// answer.
TEST(TcpConnect, NoDescriptorLeftIsTheGatewaysErrorNotTheServers)
{
    int listener = loopback_socket(8);
    ASSERT_GE(listener, 0);
    const int port = bound_port(listener);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int timeout : {3, 0}) {
        SCOPED_TRACE(timeout);
        int sock = 0;
        int rc = 0;
        std::string err = capture_stderr([&] {
            // the lowest free descriptor is the first past the limit
            int lowest = dup(STDIN_FILENO);
            close(lowest);
            rlimit full = saved;
            full.rlim_cur = static_cast<rlim_t>(lowest);
            // The soft limit now equals that number, so the next descriptor tcp_connect asks for
            // fails with EMFILE.
            setrlimit(RLIMIT_NOFILE, &full);
            rc = tcp_connect(&sock, "127.0.0.1", port, timeout, true);
            // Restored inside the capture, so that capture_stderr's own steps afterwards run with
            // the full limit.
            setrlimit(RLIMIT_NOFILE, &saved);
        });
        // -5 marks the gateway's own failure, distinct from -2, which the other tests get when the
        // server does not answer.
        EXPECT_EQ(rc, -5);
        EXPECT_EQ(sock, -1);
        EXPECT_EQ(err, "Cannot connect to 127.0.0.1: Too many open files\n");
    }
    close(listener);
}

TEST(TcpConnect, UnansweredAddressTimesOut)
{
    stalled_listener target;
    ASSERT_TRUE(target.stalled) << "could not fill the listener's accept queue";
    int sock = 0;
    int rc = 0;
    // A one-second timeout against a connect that cannot complete.
    std::string err = capture_stderr([&] { rc = tcp_connect(&sock, "127.0.0.1", target.port, 1, true); });
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(sock, -1);
    EXPECT_NE(err.find("Error waiting for connection\n"), std::string::npos) << err;
}

// Restores a signal's disposition and the flags when a test ends.
struct signal_guard {
    int sig;
    // The disposition in force before the guard, put back by the destructor.
    struct sigaction old {};
    signal_guard(int s, void (*handler)(int), int flags) : sig(s)
    {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        // The old disposition is saved here so the destructor can restore it.
        sigaction(sig, &sa, &old);
    }
    ~signal_guard()
    {
        sigaction(sig, &old, nullptr);
        // Also clears the shared flags, so a later test never sees a 'Y' left over from this one.
        interrupted.store('N');
        window_resized.store('N');
    }
};

TEST(TcpConnect, CtrlCDuringTheWaitGivesUp)
{
    stalled_listener target;
    ASSERT_TRUE(target.stalled) << "could not fill the listener's accept queue";
    // No SA_RESTART, so a blocking wait interrupted by SIGINT returns with EINTR.
    signal_guard armed(SIGINT, on_interrupt, 0);
    interrupted.store('N');
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    // Keeps pressing Ctrl-C until the connect returns, so one press lands
    // inside the wait whatever the scheduling.
    std::thread user([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // pthread_kill aims at the waiting thread itself; a signal sent to the whole process
            // could be handled by this thread instead.
            if (!done.load())
                pthread_kill(waiter, SIGINT);
        }
    });
    int sock = 0;
    int rc = 0;
    // The long timeout means that only a Ctrl-C can end the wait quickly.
    std::string err = capture_stderr([&] { rc = tcp_connect(&sock, "127.0.0.1", target.port, 120, true); });
    done.store(true);
    user.join();
    // -3 means the user gave up, and the socket has been closed.
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(sock, -1);
    // on_interrupt records the press.
    EXPECT_EQ(interrupted.load(), 'Y');
}

// A window resize interrupts the wait too, but must not count as a failed
// attempt: the connect completes once the listener has room again.
TEST(TcpConnect, WindowResizeDuringTheWaitDoesNotAbort)
{
    stalled_listener target;
    ASSERT_TRUE(target.stalled) << "could not fill the listener's accept queue";
    // With SA_RESTART, calls that restart are resumed after the handler, yet the wait is still
    // expected to go on to success.
    signal_guard resize(SIGWINCH, on_window_resize, SA_RESTART);
    interrupted.store('N');
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread other([&] {
        // Five resizes, 50 ms apart, all while the connect is stalled.
        for (int i = 0; i < 5 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(waiter, SIGWINCH);
        }
        // Make room: accept whatever arrives until the connect is through.
        while (!done.load()) {
            pollfd p{target.fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                int s = accept(target.fd, nullptr, nullptr);
                // Accepted sockets join the fillers so the destructor closes them, and this thread
                // is the only one that touches the vector until the join.
                if (s >= 0)
                    target.fillers.push_back(s);
            }
        }
    });
    int sock = -1;
    int rc = tcp_connect(&sock, "127.0.0.1", target.port, 60, true);
    done.store(true);
    other.join();
    // The resizes were seen, yet the connect succeeded.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(window_resized.load(), 'Y');
    if (sock >= 0)
        close(sock);
}

// ---------------------------------------------------------- close_connection

// The peer's ways of ending a connection after our last message.
enum class peer_end { closes_after_reading, sends_more_then_closes, stays_open };

TEST(CloseConnection, TheLastMessageArrivesWholeAndThePeersCloseEndsTheWait)
{
    const struct {
        const char *name;
        peer_end end;
        // The value close_connection is expected to return in each case.
        bool closed;
    } cases[] = {
        {"peer closes after reading", peer_end::closes_after_reading, true},
        // input left unread would turn our close into a reset
        {"peer sends more, then closes", peer_end::sends_more_then_closes, true},
        {"peer stays open", peer_end::stays_open, false},
    };
    // 200000 bytes, more than the socket buffers are expected to hold, so part of the message is
    // still in flight when close_connection starts.
    const std::string last(200000, 'm');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int listener = loopback_socket(1);
        ASSERT_GE(listener, 0);
        unique_fd ours(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(bound_port(listener)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(ours.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int peer = accept(listener, nullptr, nullptr);
        // The listener is not needed once the single connection has been accepted.
        close(listener);
        ASSERT_GE(peer, 0);

        std::string got;
        std::atomic<bool> release{false};
        std::thread other([&] {
            if (c.end == peer_end::sends_more_then_closes) {
                std::string more(100000, 'x');
                // Bytes that our side never reads, left waiting in its receive queue.
                send(peer, more.data(), more.size(), MSG_NOSIGNAL);
            }
            char buf[65536];
            // Reads until recv returns 0, when our side has finished sending, or until an error.
            for (ssize_t n; (n = recv(peer, buf, sizeof buf, 0)) > 0;)
                got.append(buf, static_cast<size_t>(n));
            // The peer is held open until close_connection has returned, so close_connection has
            // to stop waiting without seeing the peer close, and then returns false.
            while (c.end == peer_end::stays_open && !release)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            close(peer);
        });
        for (size_t done = 0; done < last.size();) {
            ssize_t n = send(ours.get(), last.data() + done, last.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
        EXPECT_EQ(close_connection(ours), c.closed);
        // Whatever the result, ours must no longer hold a descriptor after the call.
        EXPECT_FALSE(ours) << "the socket stays open";
        release = true;
        other.join();
        // A short count here means our close cut the end of the message off.
        EXPECT_EQ(got.size(), last.size()) << "the last message was cut off";
    }
}

// ------------------------------------------------------ signals to the shell

// sshd passes a client's "signal" request on to the login shell as the
// account: every such signal the shell can catch only sets the hang-up
// flag, so that the login ends on record; a fault of the shell itself (or
// an abort) still ends it as it always did.
TEST(HangupHandlers, SignalsFromOutsideSetTheFlagAndFaultsStillEndTheProcess)
{
    struct signal_case {
        const char *what;
        int sig;
        // what the child does itself; none: another process sends `sig`
        std::function<void()> self;
    };
    const std::vector<signal_case> cases = {
        {"HUP sent", SIGHUP, {}},
        {"TERM sent", SIGTERM, {}},
        {"USR1 sent", SIGUSR1, {}},
        {"USR2 sent", SIGUSR2, {}},
        {"ALRM sent", SIGALRM, {}},
        {"ABRT sent", SIGABRT, {}},
        {"FPE sent", SIGFPE, {}},
        {"ILL sent", SIGILL, {}},
        {"SEGV sent", SIGSEGV, {}},
#ifndef KRSH_SANITIZER_LOG_DIR
        // (a sanitizer's own handlers take a process's faults and report them)
        {"abort", SIGABRT, [] { abort(); }},
        {"a write to no memory", SIGSEGV, [] {
             // An address in the lowest page, which is not expected to be mapped; volatile keeps
             // the compiler from removing or folding the write.
             volatile uintptr_t nowhere = 16;
             *reinterpret_cast<volatile int *>(nowhere) = 1;
         }},
        {"a division by zero", SIGFPE, [] {
             // volatile makes the division happen at run time instead of being folded or removed
             // by the compiler.
             volatile int dividend = 7, zero = 0;
             volatile int quotient = dividend / zero;
             (void)quotient;
         }},
        {"a trap", SIGILL, [] { __builtin_trap(); }},
        {"SEGV the process sends itself", SIGSEGV, [] { kill(getpid(), SIGSEGV); }},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Handlers are installed before the ready byte is written, so the parent's kill cannot
            // arrive before them.
            install_hangup_handlers();
            if (c.self)
                c.self();
            else if (write(ready[1], "r", 1) == 1)
                while (!hangup_pending())
                    usleep(10000);
            // Exits 0 only if the flag is set and hangup_signal recorded the very signal that was
            // sent.
            _exit(hangup_pending() && hangup_signal.load() == c.sig ? 0 : 3);
        }
        ASSERT_GT(pid, 0);
        close(ready[1]);
        char r = 0;
        if (!c.self) {
            // Waits for the ready byte before sending the signal.
            ASSERT_EQ(read(ready[0], &r, 1), 1);
            kill(pid, c.sig);
        }
        close(ready[0]);
        int status = 0;
        // Polls for up to 400 × 50 ms = 20 seconds.
        for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            usleep(50000);
        // A child that is still running is killed and reaped, and the case fails.
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "the child did not end";
            continue;
        }
        // Faults the child caused itself must still end it by the same signal.
        if (c.self) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.sig);
        } else {
            // Signals sent from outside must be caught, so the child exits normally with 0.
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

// ------------------------------------------------------ resolve_host_address

TEST(ResolveHostAddress, WritesTheFirstAddressAsText)
{
    const struct {
        const char *name;
        int family;
        size_t size;
        int rc;
        std::string out;
    } cases[] = {
        {"127.0.0.1", AF_INET, 46, 0, "127.0.0.1"},
        {"localhost", AF_INET, 46, 0, "127.0.0.1"},
        {"::1", AF_INET6, 46, 0, "::1"},
        {"127.0.0.1", AF_INET, 5, -3, ""},
        {"no such host", AF_INET, 46, -1, ""},
        {"bad..name", AF_UNSPEC, 46, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 64 bytes, larger than any size a case passes in.
        char buf[64] = "";
        EXPECT_EQ(resolve_host_address(c.name, c.family, c.size, buf), c.rc);
        // The text is checked only when the call succeeded.
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buf), c.out);
        }
    }
}

}  // namespace
