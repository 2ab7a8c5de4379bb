// The shell's one wait: readiness, time-out, and the stop flags looked at
// before the descriptors, also when another thread received them.
#include "common/term.h"
#include "common/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A pipe whose read end is the waited descriptor; the flags are clear
// before and after.
struct wait_fixture : ::testing::Test {
    int fds[2] = {-1, -1};
    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        clear_flags();
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        clear_flags();
    }
    static void clear_flags()
    {
        interrupted.store('N');
        hangup_requested.store('N');
    }
    void make_readable() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

using wait_flags = wait_fixture;

TEST_F(wait_flags, decide_before_the_descriptor)
{
    struct case_ {
        const char *name;
        bool readable;
        char ctrl_c_flag;
        char hangup_flag;
        ctrl_c mode;
        wait_result expected;
        char ctrl_c_after;
    };
    const case_ cases[] = {
        {"ready descriptor", true, 'N', 'N', ctrl_c::see, wait_result::ready, 'N'},
        {"nothing within the time-out", false, 'N', 'N', ctrl_c::see, wait_result::idle, 'N'},
        {"hang-up, whatever the mode", true, 'N', 'Y', ctrl_c::ignore, wait_result::stopped, 'N'},
        {"Ctrl-C where it means nothing", true, 'Y', 'N', ctrl_c::ignore, wait_result::ready, 'Y'},
        {"Ctrl-C seen stays for others", true, 'Y', 'N', ctrl_c::see, wait_result::stopped, 'Y'},
        {"Ctrl-C taken is gone", true, 'Y', 'N', ctrl_c::take, wait_result::stopped, 'N'},
        {"hang-up leaves the Ctrl-C", false, 'Y', 'Y', ctrl_c::take, wait_result::stopped, 'Y'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.readable)
            make_readable();
        interrupted.store(c.ctrl_c_flag);
        hangup_requested.store(c.hangup_flag);
        pollfd p = {fds[0], POLLIN, 0};
        EXPECT_EQ(wait_ready(&p, 1, 0, c.mode), c.expected);
        EXPECT_EQ(interrupted.load(), c.ctrl_c_after);
        if (c.expected == wait_result::stopped) {
            EXPECT_EQ(p.revents, 0) << "the descriptor was looked at";
        }
    }
}

// A request that another thread received ends a wait without a time-out:
// no signal reaches the waiting thread.
TEST_F(wait_flags, a_request_from_another_thread_ends_an_endless_wait)
{
    struct case_ {
        const char *name;
        std::atomic<char> &flag;
        ctrl_c mode;
    };
    const case_ cases[] = {
        {"hang-up", hangup_requested, ctrl_c::ignore},
        {"Ctrl-C", interrupted, ctrl_c::see},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = static_cast<int>(wait_fd(fds[0], POLLIN, -1, c.mode)); });
        c.flag.store('Y');
        waiter.join();
        EXPECT_EQ(result.load(), static_cast<int>(wait_result::stopped));
        clear_flags();
    }
}

// One Ctrl-C ends one of the workers that take it, never two: they all
// look at it at the same moment.
TEST_F(wait_flags, one_ctrl_c_is_taken_by_one_worker)
{
    constexpr int workers = 8;
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> go{false};
        std::atomic<int> stopped{0};
        std::vector<std::thread> threads;
        interrupted.store('Y');
        for (int i = 0; i < workers; ++i)
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                if (wait_fd(fds[0], POLLIN, 0, ctrl_c::take) == wait_result::stopped)
                    ++stopped;
            });
        go.store(true);
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(stopped.load(), 1) << "round " << round;
    }
}

}  // namespace
