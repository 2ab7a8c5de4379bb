// The message box on a real terminal: its text shown as given, one key
// closes it.
#include "menu/message_box.h"

#include <gtest/gtest.h>

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

// Runs show_message_box in a forked child on a pseudo-terminal of the given size. Everything the
// child draws is collected in `out`, and the destructor kills a child that is still running.
struct screen_run {
    pid_t pid = -1;
    int master = -1;
    std::string out;

    screen_run(int cols, int rows, const char *text)
    {
        winsize ws = {};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        // The window size passed here is the size curses reads in the child, so the box is laid
        // out for cols x rows.
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            setenv("TERM", "xterm", 1);
            // ncurses reads ESCDELAY from the environment to set how long it waits after an
            // Escape.
            setenv("ESCDELAY", "25", 1);
            initscr();
            cbreak();
            noecho();
            show_message_box(text);
            endwin();
            // _exit ends the child without running the copied process's atexit handlers or
            // flushing its stdio.
            _exit(0);
        }
        // Makes the master nonblocking, so a read in pump never blocks.
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~screen_run()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
    }

    void pump(int ms)
    {
        pollfd p = {master, POLLIN, 0};
        // Waits up to `ms` milliseconds for output and reads at most one buffer per call.
        if (poll(&p, 1, ms) > 0) {
            char buf[8192];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
    }
    bool shows(const std::string &text, int limit_seconds = 10)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        // Searches all the output collected so far, so text split across reads is still found.
        while (out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            pump(50);
        }
        return true;
    }
    // the exit status once the child has ended, -1 when it is still waiting
    int ended(int limit_seconds)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // Returns -2 when the child ended by a signal rather than by exiting.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            if (std::chrono::steady_clock::now() > until)
                return -1;
            pump(50);
        }
    }
};

TEST(message_box, shows_the_text_as_given_and_closes_on_a_key)
{
    // The text contains % sequences and must appear unchanged.
    screen_run run(100, 40, "Done: 50% of 100%s %d");
    ASSERT_TRUE(run.shows("Message"));
    ASSERT_TRUE(run.shows("Done: 50% of 100%s %d")) << run.out;
    ASSERT_TRUE(run.shows("Press any key to continue..."));
    // The child is still running after one second with no key pressed.
    EXPECT_EQ(run.ended(1), -1) << "closed without a key";
    // A byte written to the master reaches the child as a keypress.
    ASSERT_EQ(write(run.master, "k", 1), 1);
    EXPECT_EQ(run.ended(10), 0);
}

}  // namespace
