#include "common/term.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/i18n.h"
#include "common/owners.h"
#include "common/screen_text.h"
#include "common/text.h"
#include "common/wait.h"

std::atomic<char> interrupted{'N'};
std::atomic<char> window_resized{'N'};
std::atomic<char> hangup_requested{'N'};
std::atomic<int> hangup_signal{0};

namespace {

// Thread ids rather than objects: these must stay trivially destructible,
// because fatal_exit may end the process while other threads still run.
std::atomic<pid_t> main_thread_tid{0};
std::atomic<pid_t> exiting_tid{0};

constexpr char title_reset[] = "\033]0;\007";

const char *generic_error_text()
{
    return _("An error occurred. Please contact administrator.");
}

// Output of a non-main thread: stdio streams may be held by the main thread
// (blocked in a read or a write to a stalled terminal), so take them only
// when they are free.
void flush_if_free(FILE *stream)
{
    if (ftrylockfile(stream) == 0) {
        fflush_unlocked(stream);
        funlockfile(stream);
    }
}

[[noreturn]] void exit_from_other_thread(int code, const char *message)
{
    flush_if_free(stdout);
    flush_if_free(stderr);
    std::string text;
    if (message != nullptr) {
        text = "\r\n";
        text += message;
        text += "\r\n";
    } else if (code == 1) {
        text = "\r\n";
        text += generic_error_text();
        text += "\r\n";
    }
    text += title_reset;
    fd_write_all(STDOUT_FILENO, text.data(), text.size());
    _exit(code);
}

void log_error(const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}

// Waits for a non-blocking connect. Only a Ctrl-C or a hang-up ends the
// wait early (also when another thread received it); other signals (a
// window resize) resume it for the time that is left.
bool wait_for_connect(int fd, int timeout)
{
    const long long deadline = clock_ms() + static_cast<long long>(timeout) * 1000;
    wait_result w = wait_result::idle;
    for (long long left = deadline - clock_ms(); left > 0 && w == wait_result::idle; left = deadline - clock_ms())
        w = wait_fd(fd, POLLOUT, static_cast<int>(std::min<long long>(left, INT_MAX)), ctrl_c::see);
    if (w != wait_result::ready) {
        log_error(_("Error waiting for connection\n"));
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void close_socket(int *sock)
{
    if (*sock >= 0)
        close(*sock);
    *sock = -1;
}

int socket_mode_failure(int *sock, const char *text, bool soft)
{
    log_error(text);
    close_socket(sock);
    if (!soft)
        fatal_exit(1, nullptr);
    return -5;
}

}  // namespace

void set_main_thread()
{
    main_thread_tid.store(gettid());
}

bool on_main_thread()
{
    pid_t main_tid = main_thread_tid.load();
    if (main_tid == 0)
        main_tid = getpid();
    return gettid() == main_tid;
}

void end_screen(int code, const char *message)
{
    // Only the main thread may touch curses; endwin without initscr, or a
    // second endwin, is not needed.
    if (on_main_thread() && stdscr != nullptr && !isendwin()) {
        clear();
        refresh();
        endwin();
    }
    if (message != nullptr)
        printf("\r\n%s\r\n", message);
    else if (code == 1)
        printf("\r\n%s\r\n", generic_error_text());
    fputs(title_reset, stdout);
    fflush(stdout);
}

namespace {

[[noreturn]] void exit_once(int code, const char *message, bool shown)
{
    pid_t self = gettid();
    pid_t none = 0;
    if (!exiting_tid.compare_exchange_strong(none, self)) {
        // Someone is already on the way out and prints; a re-entry from the
        // same thread must not wait for itself.
        if (none == self)
            _exit(code);
        for (;;)
            pause();
    }
    if (!on_main_thread() && !shown)
        exit_from_other_thread(code, message);
    if (!shown)
        end_screen(code, message);
    fflush(nullptr);
    _exit(code);
}

}  // namespace

void fatal_exit(int code, const char *message)
{
    exit_once(code, message, false);
}

void fatal_exit_shown(int code)
{
    exit_once(code, nullptr, true);
}

namespace {

enum class log_state { none, pending, open };
std::atomic<log_state> session_log{log_state::none};

}  // namespace

void session_log_pending()
{
    session_log.store(log_state::pending);
}

void session_log_open()
{
    session_log.store(log_state::open);
}

void session_log_early(const char *line)
{
    // never inside a group_scope: krsh.log is the user's file
    if (session_log.load() != log_state::pending || getegid() != getgid())
        return;
    if (FILE *log = open_session_log_stream()) {
        fputs(line, log);
        fclose(log);
    }
}

int open_session_log()
{
    // Opened with the account's own rights (never inside a group_scope), so
    // a link the account put here reaches only what the account may write
    // anyway. O_NONBLOCK: a FIFO in its place does not hold the login.
    unique_fd fd(open("krsh.log", O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return -1;
    // Only a regular file of the account's own is made private: a device
    // (/dev/null) or another owner's file keeps its mode.
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) != 0600)
        fchmod(fd.get(), 0600);
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

FILE *open_session_log_stream()
{
    int fd = open_session_log();
    if (fd < 0)
        return nullptr;
    FILE *log = fdopen(fd, "a");
    if (!log)
        close(fd);
    return log;
}

void on_interrupt(int)
{
    interrupted.store('Y');
}

void on_window_resize(int)
{
    window_resized.store('Y');
}

void on_hangup(int sig)
{
    if (hangup_requested.load() != 'Y')
        hangup_signal.store(sig);
    hangup_requested.store('Y');
}

void ignore_signal_keys()
{
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
}

void set_flag_handler(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

namespace {

// Signals whose default would end the shell at once, without its rows.
constexpr int hangup_signals[] = {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
// Signals that are also the kernel's answer to a fault of the process.
constexpr int fault_signals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV};
// What each fault signal did before (the default, or a sanitizer's
// handler), for a fault of the process itself.
struct sigaction fault_previous[NSIG];

void on_fault_signal(int sig, siginfo_t *info, void *)
{
    if (info->si_code == SI_USER && info->si_pid != getpid()) {
        on_hangup(sig);
        return;
    }
    // The process's own: handled as before. A fault comes back when the
    // faulting instruction runs again; a signal the process sent itself
    // (abort) is sent again, and arrives once this handler returns.
    sigaction(sig, &fault_previous[sig], nullptr);
    if (info->si_code <= 0)
        raise(sig);
}

}  // namespace

void install_hangup_handlers()
{
    for (int sig : hangup_signals)
        set_flag_handler(sig, on_hangup);
    for (int sig : fault_signals) {
        struct sigaction sa = {};
        sa.sa_sigaction = on_fault_signal;
        sigemptyset(&sa.sa_mask);
        // a stack overflow is handled on the alternate stack where there is one
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(sig, &sa, &fault_previous[sig]);
    }
}

void add_hangup_signals(sigset_t *set)
{
    for (int sig : hangup_signals)
        sigaddset(set, sig);
}

void ignore_hangup_signals()
{
    for (int sig : hangup_signals)
        signal(sig, SIG_IGN);
}

bool hangup_pending()
{
    return hangup_requested.load() == 'Y';
}

bool stop_requested()
{
    return interrupted.load() == 'Y' || hangup_pending();
}

bool close_connection(unique_fd &sock)
{
    bool closed = false;
    if (sock) {
        const int fd = sock.get();
        shutdown(fd, SHUT_WR);
        const long long until = clock_ms() + CLOSE_WAIT_MS;
        char buf[4096];
        for (long long left; !closed && (left = until - clock_ms()) > 0;) {
            wait_result w = wait_fd(fd, POLLIN, static_cast<int>(left));
            if (w == wait_result::idle)
                continue;  // a signal, or the time is up
            if (w != wait_result::ready)
                break;
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            closed = n == 0;
        }
    }
    sock.reset();
    return closed;
}

unsigned long long socket_bytes_received(int fd)
{
    tcp_info info = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

int tcp_connect(int *sock, const char *host, int port, int timeout, bool soft)
{
    *sock = -1;
    // The log names what failed: the caller shows only "Cannot find host".
    const std::string name = printable_text(host);
    // getaddrinfo would cut a larger number to 16 bits and reach another port.
    if (port < 0 || port > 65535) {
        fprintf(stderr, "Cannot connect to %s: port %d out of range\n", name.c_str(), port);
        return -1;
    }
    char service[8];
    snprintf(service, sizeof service, "%d", port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, service, &hints, &found);
    if (rc != 0) {
        const char *why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        fprintf(stderr, "Cannot find host %s: %s\n", name.c_str(), why);
        return -1;
    }
    addrinfo_owner list(found);

    for (addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        *sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (*sock < 0) {
            const int err = errno;
            *sock = -1;
            // No descriptor or memory left is the gateway's own failure: no
            // other address would fare better, and the server is not to blame.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                fprintf(stderr, "Cannot connect to %s: %s\n", name.c_str(), strerror(err));
                if (!soft)
                    fatal_exit(1, nullptr);
                return -5;
            }
            continue;
        }

        if (timeout <= 0) {
            if (connect(*sock, ai->ai_addr, ai->ai_addrlen) == 0) {
                if (stop_requested()) {
                    close_socket(sock);
                    return -3;
                }
                return 0;
            }
            close_socket(sock);
            if (stop_requested())
                return -3;
            continue;
        }

        int flags = fcntl(*sock, F_GETFL, 0);
        if (flags < 0)
            return socket_mode_failure(sock, _("Could not get socket mode\n"), soft);
        if (fcntl(*sock, F_SETFL, flags | O_NONBLOCK) < 0)
            return socket_mode_failure(sock, _("Could not set socket non-blocking mode\n"), soft);

        bool connected = false;
        if (connect(*sock, ai->ai_addr, ai->ai_addrlen) == 0)
            connected = true;
        else if (errno == EINPROGRESS)
            connected = wait_for_connect(*sock, timeout);

        if (!connected) {
            close_socket(sock);
            if (stop_requested())
                return -3;
            continue;
        }
        if (stop_requested()) {
            close_socket(sock);
            return -3;
        }
        if (fcntl(*sock, F_SETFL, flags) < 0)
            return socket_mode_failure(sock, _("Could not restore socket mode\n"), soft);
        return 0;
    }
    return stop_requested() ? -3 : -2;
}

int resolve_host_address(const char *name, int family, size_t bufsize, char *buf)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return -1;
    addrinfo_owner list(found);
    if (list == nullptr)
        return -2;
    const void *addr = nullptr;
    if (list->ai_family == AF_INET)
        addr = &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
    else if (list->ai_family == AF_INET6)
        addr = &reinterpret_cast<const sockaddr_in6 *>(list->ai_addr)->sin6_addr;
    if (addr == nullptr || inet_ntop(list->ai_family, addr, buf, static_cast<socklen_t>(bufsize)) == nullptr)
        return -3;
    return 0;
}

namespace {

// The size over the bound that was read last, columns in the high half (0
// after a size within it): the menu reads the size for every frame, the
// log needs each cut once.
std::atomic<unsigned> logged_oversize{0};

}  // namespace

int get_window_size(int fd, int *cols, int *rows)
{
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0)
        return 0;
    const int c = std::min<int>(ws.ws_col, max_window_cols);
    const int r = std::min<int>(ws.ws_row, max_window_rows);
    const bool cut = c != ws.ws_col || r != ws.ws_row;
    const unsigned reported = cut ? static_cast<unsigned>(ws.ws_col) << 16 | ws.ws_row : 0;
    if (logged_oversize.exchange(reported) != reported && cut)
        fprintf(stderr, "Window size %ux%u cut to %dx%d\n", static_cast<unsigned>(ws.ws_col),
                static_cast<unsigned>(ws.ws_row), c, r);
    if (cols != nullptr)
        *cols = c;
    if (rows != nullptr)
        *rows = r;
    return 1;
}

void keep_curses_size(int cols, int rows)
{
    setenv("COLUMNS", std::to_string(cols).c_str(), 1);
    setenv("LINES", std::to_string(rows).c_str(), 1);
}

void fit_curses_to_terminal()
{
    int cols = 0, rows = 0;
    if (!get_window_size(STDIN_FILENO, &cols, &rows) || cols <= 0 || rows <= 0)
        return;
    if (cols == COLS && rows == LINES)
        return;
    keep_curses_size(cols, rows);
    resize_term(rows, cols);
}

void drain_stdin()
{
    int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    if (flags < 0) {
        log_error(_("Could not get stdin mode\n"));
        fatal_exit(1, nullptr);
    }
    if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) < 0) {
        log_error(_("Could not set stdin non-blocking mode\n"));
        fatal_exit(1, nullptr);
    }
    // Stops when nothing is pending (read fails) and at end of input (0).
    char chunk[80];
    while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
    }
    if (fcntl(STDIN_FILENO, F_SETFL, flags) < 0) {
        log_error(_("Could not restore stdin file mode\n"));
        fatal_exit(1, nullptr);
    }
}

void clear_screen()
{
    fputs("\033[H\033[2J", stdout);
    fflush(stdout);
}

void reset_terminal()
{
    fputs("\033c", stdout);
    fflush(stdout);
}

void drain_window_input(WINDOW *win)
{
    if (win == nullptr)
        return;
    nodelay(win, TRUE);
    while (wgetch(win) != ERR) {
    }
    nodelay(win, FALSE);
}

void drain_screen_input()
{
    drain_window_input(stdscr);
}

void wait_any_key()
{
    cbreak();
    noecho();
    drain_screen_input();
    fflush(stdout);
    wait_window_key(stdscr);
    fputs("\r\n\n", stdout);
    fflush(stdout);
}

int wait_window_key(WINDOW *win)
{
    // Waits in slices: a request that arrives just before the read would
    // otherwise find no read to interrupt.
    wtimeout(win, STOP_CHECK_MS);
    int key = ERR;
    while (!hangup_pending()) {
        const long long start = clock_ms();
        errno = 0;
        key = wgetch(win);
        if (key != ERR)
            break;
        if (errno == EINTR)
            continue;
        // A read that fails before its slice is over, and not for a
        // signal, has met the end of the input.
        if (clock_ms() - start < STOP_CHECK_MS / 2)
            break;
    }
    wtimeout(win, -1);
    return hangup_pending() ? ERR : key;
}
