// Terminal, signal and network helpers, and the one fatal way out.
#pragma once

#include "common/owners.h"

#include <curses.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

// 'N' at start, 'Y' once the SIGINT / SIGWINCH handler ran. Written from
// signal handlers and read from any thread without a lock: lock-free
// atomics are the only shared objects a handler may store to, and a flag
// holds one byte, so a reader sees either value, never a torn one.
extern std::atomic<char> interrupted;
extern std::atomic<char> window_resized;
static_assert(std::atomic<char>::is_always_lock_free);
// 'Y' once a hang-up (the connection dropped) or a termination request
// asked the login to end; never set back. `hangup_signal` says which.
extern std::atomic<char> hangup_requested;
extern std::atomic<int> hangup_signal;
static_assert(std::atomic<int>::is_always_lock_free);

// Ends the process with `code`: restores the terminal (curses when the
// caller is the main thread and curses is up, plain writes otherwise),
// prints the message (or the generic error text for code 1), resets the
// window title, flushes the standard streams and _exit()s. Safe from any
// thread; only the first caller gets to print.
[[noreturn]] void fatal_exit(int code, const char *message);
// fatal_exit after end_screen has already shown the message (something
// slow had to come between the two).
[[noreturn]] void fatal_exit_shown(int code);
void end_screen(int code, const char *message);

// The account's log, krsh.log in the home directory, becomes standard error
// once the login has started. Before that, a line the operator needs (the
// database refused the login) goes to the terminal only, unless the start
// of the login was announced: then session_log_early appends it to
// krsh.log as well (with the user's own rights, as everything outside a
// group_scope). After session_log_open it does nothing, standard error
// being the log.
void session_log_pending();
void session_log_open();
void session_log_early(const char *line);

// Opens the account's krsh.log (in the working directory, the home) for
// appending, with the account's own rights. It tells when and from where
// the account logged in and what went wrong, and homes are often readable
// by every account: the log is made 0600, and an existing one is made 0600
// on its descriptor. The descriptor, or -1 with errno set.
int open_session_log();
// The same as a stream ("a"), or null.
FILE *open_session_log_stream();

// Marks the calling thread as the one that owns curses and stdio.
void set_main_thread();
bool on_main_thread();

void on_interrupt(int sig);
void on_window_resize(int sig);
void on_hangup(int sig);
// Makes `handler`, which only sets a flag, the signal's handler, without
// restart: a call blocked in a wait returns, so the waiting loop sees it.
void set_flag_handler(int sig, void (*handler)(int));

// Keys that the terminal turns into signals never end the login: the quit
// key (Ctrl-\) and the stop key (Ctrl-Z) are ignored for the whole process
// (a raw-mode server session passes them to the server as bytes).
void ignore_signal_keys();
// A hang-up, a termination request or any other signal sent to the shell
// that it can catch only sets `hangup_requested`; calls blocked in a wait
// return (no restart), and every wait loop then ends so that the login
// ends on record. sshd passes a client's "signal" request to the login
// shell as the account, so any user can send these without a shell on the
// gateway. ABRT, FPE, ILL and SEGV become the flag only when another
// process sent them: a fault of the shell itself still ends it.
void install_hangup_handlers();
// Adds the signals whose handlers install_hangup_handlers makes a flag
// (the fault signals aside) to `set`, for a thread that must leave them
// to the main thread's waits.
void add_hangup_signals(sigset_t *set);
// Ignores those signals from now on: the login is ending on record.
void ignore_hangup_signals();

bool hangup_pending();
// Whether a wait should stop: Ctrl-C while armed, or a hang-up.
bool stop_requested();
// Longest single wait of a loop that must notice a stop request that
// another thread received.
constexpr int STOP_CHECK_MS = 500;

// Returns 0 (connected, *sock set), -1 lookup failed (the host and the
// resolver's reason, or the port out of range, written to standard error,
// the session's log), -2 no address accepted, -3 interrupted, -5 the
// gateway's own failure (soft): no socket could be made (no descriptor or
// memory left, logged with its cause) or its mode could not be changed.
int tcp_connect(int *sock, const char *host, int port, int timeout, bool soft);
int resolve_host_address(const char *name, int family, size_t bufsize, char *buf);

// How long close_connection waits for the peer to close.
constexpr int CLOSE_WAIT_MS = 1000;
// Ends a connection whose last message has been sent: ends our sending
// side, reads and drops what still comes in until the peer closes its own
// side (at most CLOSE_WAIT_MS, less on a hang-up or termination), then
// closes the socket. A socket closed at once, with input left unread,
// would send a reset that can cut off the last message on its way. True
// when the peer closed within the wait.
bool close_connection(unique_fd &sock);

// The bytes the kernel has received from the peer of a TCP connection so
// far, whoever read them; 0 when it does not tell.
unsigned long long socket_bytes_received(int fd);

// No real terminal has more rows or columns than these. The client
// reports its window's size, and curses allocates its screens by it (some
// 84 bytes a cell): a size over the bound is cut to it wherever it is read.
constexpr int max_window_cols = 1000;
constexpr int max_window_rows = 1000;

// The window size of the terminal on fd, each side cut to its bound; a cut
// is written to the error log once for each size the terminal reports.
// 1 when the size was read, else 0 and nothing is stored.
int get_window_size(int fd, int *cols, int *rows);
// curses takes the size of its screens from LINES and COLUMNS rather than
// from the terminal, at its start and each time it comes back from the
// plain terminal: they are kept at the bounded size krsh gives it. Set
// before curses starts, while no other thread runs; later only changed.
void keep_curses_size(int cols, int rows);
// Gives curses' screens the terminal's bounded size when it has changed.
void fit_curses_to_terminal();

void drain_stdin();
void clear_screen();
void reset_terminal();
void drain_window_input(WINDOW *win);
void drain_screen_input();
void wait_any_key();
// One key of the window; other signals do not end the wait. ERR when a
// hang-up was requested meanwhile or the input has ended.
int wait_window_key(WINDOW *win);
