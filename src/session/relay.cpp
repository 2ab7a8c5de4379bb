// The interactive relay: keystrokes to the server, output to the user's
// terminal, both recorded, with a mirror of the line being typed so that
// completed lines can be checked before the server runs them.
#include "session/engine.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/screen_text.h"
#include "db/activity.h"
#include "login/account_checks.h"
#include "login/login_state.h"
#include "session/line_mirror.h"

#include <mysql.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads of server output per round, so that typed keys (Ctrl-C) still get
// through while a command floods the terminal.
constexpr int SERVER_READS_PER_ROUND = 16;
constexpr int CTRL_D_WAIT = 5;

bool starts_with(const char *line, const char *prefix)
{
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// Writes the session's idle sums to its row beside the relay: a database
// that is slow or has stopped answering must never hold a key on its way
// to the server or output on its way to the user. Only the latest sums
// are kept; the last ones are written before the session ends.
class idle_time_writer {
public:
    explicit idle_time_writer(row_id id) : id_(id) {}
    ~idle_time_writer()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable())
            thread_.join();
        else if (pending_)
            update_serveractivity_idle_times_soft(id_, input_, output_);
    }
    idle_time_writer(const idle_time_writer &) = delete;
    idle_time_writer &operator=(const idle_time_writer &) = delete;

    void post(int input_idle, int output_idle)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            input_ = input_idle;
            output_ = output_idle;
            pending_ = true;
        }
        if (!thread_.joinable() && !unstarted_) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::exception &e) {
                // an account at its process limit: the session goes on, and
                // the last sums are written when it ends
                unstarted_ = true;
                fprintf(stderr, "Idle times are written at the end of the session: no thread for them (%s)\n",
                        e.what());
            }
        }
        cv_.notify_one();
    }

private:
    void run()
    {
        mysql_thread_init();
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return pending_ || done_; });
            if (!pending_)
                break;
            int in = input_, out = output_;
            pending_ = false;
            lock.unlock();
            update_serveractivity_idle_times_soft(id_, in, out);
            lock.lock();
        }
        mysql_thread_end();
    }

    row_id id_;
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool done_ = false;
    bool unstarted_ = false;
    int input_ = 0;
    int output_ = 0;
    std::thread thread_;
};

struct relay {
    session_call &call;
    const settings_record &st;
    typed_line_mirror mirror;
    bool ctrl_d = false;
    time_t last_input;
    int input_idle = 0;
    // server output may still wait inside the library: read before waiting
    bool more_pending = true;
    // when the server was last heard from: output, a keep-alive reply or
    // any other packet; keep-alives sent when due
    server_watch watch;
    // the engine's result when the server failed the session
    int failure = 0;
    std::vector<char> out_buf;
    idle_time_writer idle_writer;

    explicit relay(session_call &c)
        : call(c), st(c.settings), watch(c.settings), out_buf(OUTPUT_CHUNK), idle_writer(c.serveractivity_id)
    {
        last_input = c.shell_start;
    }

    LIBSSH2_CHANNEL *channel() { return call.channel.get(); }

    void resize()
    {
        int cols = 0, rows = 0;
        if (get_window_size(0, &cols, &rows)) {
            libssh2_channel_set_blocking(channel(), 1);
            int rc = libssh2_channel_request_pty_size_ex(channel(), cols, rows, 0, 0);
            if (rc != 0) {
                char *msg = nullptr;
                libssh2_session_last_error(call.session.get(), &msg, nullptr, 0);
                fprintf(stderr, "Pty size change failed: (%d) %s\n", rc, msg ? msg : "");
            }
            libssh2_channel_set_blocking(channel(), 0);
        }
        window_resized = 'N';
    }

    // The refusal typed into the remote line, then Ctrl-C in place of the
    // chunk: the line is never run there.
    void refuse_line(const char *text, char *chunk, size_t *len)
    {
        std::string msg(text);
        if (msg.size() > 1023)
            msg.resize(1023);
        channel_write_all(call, msg.data(), msg.size());
        sleep(1);
        chunk[0] = 0x03;
        *len = 1;
    }

    // The checks of the lines the keys completed. false ends the relay
    // (krexit).
    bool check_lines(char *chunk, size_t *len)
    {
        const std::string &judged = mirror.judged;
        if (judged.empty())
            return true;
        bool decided = false;
        if (st.internal_cmds == 1 && (starts_with(judged.c_str(), "krinfo") || starts_with(judged.c_str(), "krexit") ||
                                      starts_with(judged.c_str(), "krlist") || starts_with(judged.c_str(), "krcp"))) {
            // without the last carriage return
            std::string line(judged, 0, judged.size() - 1);
            if (line == "krexit")
                return false;
            if (!starts_with(line.c_str(), "krexit") && call.checks) {
                libssh2_session_set_blocking(call.session.get(), 1);
                int handled = call.checks->run_internal_command(line.c_str(), call);
                libssh2_session_set_blocking(call.session.get(), 0);
                if (handled) {
                    fflush(stdout);
                    chunk[0] = 0x03;
                    *len = 1;
                    decided = true;
                }
            }
        }
        if (!decided && st.cmd_ctrl == 1 && call.checks && call.checks->is_dangerous(judged.c_str())) {
            refuse_line(_("  <-- Sorry, this command is dangerous!"), chunk, len);
            decided = true;
        }
        if (!decided && st.cmd_guard >= 1 && call.checks && !call.checks->is_allowed(judged.c_str())) {
            refuse_line(_("  <-- Sorry, this command is not allowed!"), chunk, len);
            decided = true;
        }
        // a refused or answered chunk never reached the server, and the
        // Ctrl-C in its place drops what was typed before it
        if (decided)
            mirror_clear(mirror);
        return true;
    }

    bool forward(const char *chunk, size_t len)
    {
        if (channel_write_all(call, chunk, len) != 0)
            return false;
        // writing reads what has come in meanwhile into the library
        more_pending = true;
        if ((st.log_ssh == 1 || st.log_ssh == 2) && !record_input(call, chunk, len))
            return recording_failed();
        return true;
    }

    // A failed read or write of the terminal ends the relay: the user and
    // the log are told why. `format` takes errno's number and text.
    static void report_terminal_error(const char *format)
    {
        int e = errno;
        char msg[512];
        snprintf(msg, sizeof msg, format, e, strerror(e));
        std::string text = std::string("\r\n") + msg + "\r\n";
        terminal_write_all(1, text.data(), text.size());
        fprintf(stderr, "%s\n", msg);
    }

    // false ends the relay
    bool handle_terminal(time_t now)
    {
        check_account_expiry();
        if (now - last_input > 15) {
            input_idle += static_cast<int>(now - last_input);
            call.idle_changed = true;
        }
        last_input = now;
        last_activity = now;

        char chunk[INPUT_CHUNK];
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            report_terminal_error(_("Error reading from standard input: (%d) %s"));
            return false;
        }
        if (n == 0)
            return false;
        return handle_input(chunk, static_cast<size_t>(n));
    }

    // Keys typed while the session waited for the server before the relay
    // go first, as if typed now. false ends the relay.
    bool handle_typed_ahead()
    {
        const std::string &keys = call.typed_ahead;
        for (size_t at = 0; at < keys.size(); at += INPUT_CHUNK) {
            char chunk[INPUT_CHUNK];
            size_t len = std::min(INPUT_CHUNK, keys.size() - at);
            memcpy(chunk, keys.data() + at, len);
            if (!handle_input(chunk, len))
                return false;
        }
        call.typed_ahead.clear();
        return true;
    }

    // One chunk of the user's keys: mirrored, checked, forwarded and
    // recorded. false ends the relay.
    bool handle_input(char *chunk, size_t len)
    {
        if (memchr(chunk, 0x04, len))
            ctrl_d = true;
        if (st.internal_cmds != 1 && st.cmd_ctrl != 1 && st.cmd_guard <= 0)
            return forward(chunk, len);
        if (!mirror_keys(mirror, chunk, len)) {
            refuse_line(_("  <-- Sorry, command too long!"), chunk, &len);
            mirror_clear(mirror);
        } else if (!check_lines(chunk, &len)) {
            return false;
        }
        return forward(chunk, len);
    }

    // false ends the relay
    // Output arrived now: a quiet gap before it of more than 15 seconds is
    // output idle time. Only output counts: a round that reads nothing
    // (a keep-alive reply, a window change) leaves the gap open, and a
    // gap is counted once however many rounds the output takes.
    void note_output(time_t now)
    {
        if (now - call.last_output > 15) {
            call.output_idle += static_cast<int>(now - call.last_output);
            call.idle_changed = true;
        }
        call.last_output = now;
        if (st.shell_activity_server >= 1)
            last_activity = now;
    }

    bool handle_server(time_t now)
    {
        for (int i = 0; i < SERVER_READS_PER_ROUND; ++i) {
            ssize_t n = libssh2_channel_read_ex(channel(), 0, out_buf.data(), out_buf.size());
            if (n > 0) {
                note_output(now);
                watch.heard();
            }
            if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
                ctrl_d = false;
                more_pending = false;
                return true;
            }
            if (n < 0) {
                end_unreadable_session(call, n);
                failure = SESSION_CHANNEL_READ_ERROR;
                return false;
            }
            if (terminal_write_all(1, out_buf.data(), static_cast<size_t>(n)) != 0) {
                report_terminal_error(_("Error writing to standard output: (%d) %s"));
                return false;
            }
            if (st.log_ssh >= 2 && !record_output(call, out_buf.data(), static_cast<size_t>(n)))
                return recording_failed();
        }
        // more is waiting: the next round reads it after a look at the keys
        more_pending = true;
        return true;
    }

    // A server that has sent nothing, not even a keep-alive reply, for the
    // time-out is gone (stopped, or the network to it is): the session
    // ends as when it closes, and says so.
    // A session that can no longer be recorded ends (it must not go on
    // unrecorded); the user has been told, and the row says why.
    bool recording_failed()
    {
        call.end_status = _("FAILED: Recording failed");
        failure = SESSION_RECORDING_ERROR;
        return false;
    }

    void end_silent()
    {
        end_silent_session(call, watch.limit_ms);
        failure = SESSION_SERVER_SILENT;
    }

    void run()
    {
        interrupted = 'N';
        if (!handle_typed_ahead())
            return;
        for (;;) {
            // a hang-up or a termination request ends the session as when
            // the server closes
            if (hangup_pending()) {
                call.stop_seen = true;
                return;
            }
            if (window_resized == 'Y')
                resize();

            // Keep-alives while idle, so that a target that went away is
            // noticed; a wait is never longer than the next one is due, nor
            // than a pending Ctrl-D may wait.
            long long wait_ms = watch.next_wait_ms(call, CTRL_D_WAIT * 1000LL);
            if (wait_ms < 0) {
                end_silent();
                return;
            }

            pollfd fds[2] = {{0, POLLIN, 0}, {call.socket_fd(), POLLIN, 0}};
            bool buffered = more_pending || channel_has_buffered_data(channel());
            wait_result w = wait_ready(fds, 2, buffered ? 0 : static_cast<int>(wait_ms));
            if (w == wait_result::failed) {
                fputs(_("Could not select FDs\n"), stderr);
                return;
            }
            if (w == wait_result::stopped)
                continue;
            time_t now = clock_now();
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!handle_terminal(now))
                    return;
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
                watch.heard();
            if (buffered || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (!handle_server(now))
                    return;
            }
            if (call.idle_changed)
                idle_writer.post(input_idle, call.output_idle);
            if (libssh2_channel_eof(channel()) == 1) {
                // the server's end, once everything it sent has been shown
                more_pending = true;
                while (more_pending)
                    if (!handle_server(now))
                        return;
                return;
            }
            call.idle_changed = false;
        }
    }
};

}  // namespace

int run_interactive_relay(session_call &call)
{
    relay r(call);
    r.run();
    return r.failure;
}
