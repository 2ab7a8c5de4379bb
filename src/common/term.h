// Terminal, signal and network helpers, and the one fatal way out.
#pragma once

#include <curses.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

// 'N' at start, 'Y' once the SIGINT / SIGWINCH handler ran. Written from
// signal handlers and read from any thread without a lock.
extern std::atomic<char> interrupted;
extern std::atomic<char> window_resized;
static_assert(std::atomic<char>::is_always_lock_free);

// Ends the process with `code`: restores the terminal (curses when the
// caller is the main thread and curses is up, plain writes otherwise),
// prints the message (or the generic error text for code 1), resets the
// window title, flushes the standard streams and _exit()s. Safe from any
// thread; only the first caller gets to print.
[[noreturn]] void fatal_exit(int code, const char *message);
void end_screen(int code, const char *message);

// Marks the calling thread as the one that owns curses and stdio.
void set_main_thread();
bool on_main_thread();

void on_interrupt(int sig);
void on_window_resize(int sig);

// Returns 0 (connected, *sock set), -1 lookup failed, -2 no address
// accepted, -3 interrupted, -5 socket mode could not be changed (soft).
int tcp_connect(int *sock, const char *host, int port, int timeout, bool soft);
int resolve_host_address(const char *name, int family, size_t bufsize, char *buf);
int get_window_size(int fd, int *cols, int *rows);

void drain_stdin();
void clear_screen();
void reset_terminal();
void drain_window_input(WINDOW *win);
void drain_screen_input();
void wait_any_key();
