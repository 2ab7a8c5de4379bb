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
#include "session/paste_pacer.h"

#include <mysql.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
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
// A refusal typed into the remote line stays there this long before the
// Ctrl-C that drops the line, so that the user sees it.
constexpr int REFUSAL_PAUSE_MS = 1000;
// Without line checks nothing decides per chunk: the keys are read and
// sent in pieces of up to one SSH packet. A paste then reaches the server
// in large packets, which matters to one that holds it for a program not
// reading yet (OpenSSH copies its whole buffer for each packet it adds).
constexpr size_t PASTE_CHUNK = 32768;
// A read this long is part of a paste; the rest of it follows within this
// wait.
constexpr size_t PASTE_PIECE = 256;
constexpr int PASTE_GATHER_MS = 2;

bool starts_with(const char *line, const char *prefix)
{
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

// sshd's answer to a write into a terminal that reads lines without echo:
// an IGNORE packet whose string is 4 bytes longer than the write.
void count_terminal_write(LIBSSH2_SESSION *, const char *message, int message_len, void **abstract)
{
    if (message_len < 4 || !abstract || !*abstract)
        return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(message);
    const uint32_t length = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                            static_cast<uint32_t>(p[2]) << 8 | p[3];
    if (length > 4)
        static_cast<session_abstract *>(*abstract)->terminal_took += length - 4;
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

// Bytes on their way to the server: the user's keys (already recorded)
// or a refusal typed into the remote line.
struct outgoing {
    std::string bytes;
    bool keys;
    // nothing follows before this pause
    int pause_after_ms;
};

// Which call must finish the packet that the library could send only in
// part: nothing else may be sent before it.
enum class half_sent { none, keys, library };

struct relay {
    session_call &call;
    const settings_record &st;
    typed_line_mirror mirror;
    bool ctrl_d = false;
    time_t last_input;
    int input_idle = 0;
    // server output may still wait inside the library: read before waiting
    bool more_pending = true;
    // the engine's result when the server failed the session
    int failure = 0;
    std::vector<char> out_buf;
    idle_time_writer idle_writer;
    // What waits for the server to take it; meanwhile the server's output
    // goes on reaching the user. With line checks the user's next keys are
    // read only once it has all gone, so that a completed line is judged
    // (and an internal command run) after the keys before it have reached
    // the server; without, up to a packet's worth waits.
    std::deque<outgoing> to_server;
    size_t front_sent = 0;
    size_t keys_waiting = 0;
    std::vector<char> in_buf;
    long long hold_until_ms = 0;
    half_sent half = half_sent::none;
    // what the server may hold of the keys, by what it said its terminal took
    paste_pacer pacer;
    unsigned long long terminal_took = 0;
    // keys typed while the session waited before the relay, taken a chunk
    // a round as if typed now
    size_t typed_ahead_at = 0;

    explicit relay(session_call &c)
        : call(c), st(c.settings), out_buf(OUTPUT_CHUNK), idle_writer(c.serveractivity_id), in_buf(PASTE_CHUNK)
    {
        last_input = c.shell_start;
    }

    // What the server said its terminal took since the last look (the
    // library hands on its IGNORE packets as it reads).
    void take_terminal_news()
    {
        const unsigned long long took = call.abstract.terminal_took;
        if (took != terminal_took)
            pacer.taken(static_cast<size_t>(took - terminal_took), clock_ms());
        terminal_took = took;
    }

    bool line_checks() const { return st.internal_cmds == 1 || st.cmd_ctrl == 1 || st.cmd_guard > 0; }

    // How much of the user's keys the relay takes now (0: none yet).
    size_t keys_room() const
    {
        if (line_checks())
            return to_server.empty() && half == half_sent::none ? INPUT_CHUNK : 0;
        return keys_waiting < PASTE_CHUNK ? PASTE_CHUNK - keys_waiting : 0;
    }

    LIBSSH2_CHANNEL *channel() { return call.channel.get(); }
    server_watch &watch() { return call.watch; }

    void resize()
    {
        // Taken before the size is read: a change that comes while this
        // one is sent is sent after it, never lost.
        window_resized = 'N';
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
    }

    // The refusal typed into the remote line, then, after a pause, Ctrl-C
    // in place of the chunk: the line is never run there.
    void refuse_line(const char *text, char *chunk, size_t *len)
    {
        std::string msg(text);
        if (msg.size() > 1023)
            msg.resize(1023);
        to_server.push_back({std::move(msg), false, REFUSAL_PAUSE_MS});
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

    // The user's keys are recorded as they are queued for the server, so
    // that each byte is recorded once and before it can leave: keys that
    // cannot be recorded are never sent. false ends the relay.
    bool forward(const char *chunk, size_t len)
    {
        if (!record_input(call, chunk, len))
            return recording_failed();
        pacer.keys_queued(to_server.empty(), clock_ms());
        keys_waiting += len;
        if (!to_server.empty() && to_server.back().keys && to_server.back().pause_after_ms == 0)
            to_server.back().bytes.append(chunk, len);
        else
            to_server.push_back({std::string(chunk, len), true, 0});
        return true;
    }

    // Writes what waits for the server as far as it takes it now; a refusal's
    // pause holds what follows it. false ends the relay.
    bool send_to_server()
    {
        while (!to_server.empty()) {
            if (hold_until_ms > 0) {
                if (clock_ms() < hold_until_ms)
                    return true;
                hold_until_ms = 0;
            }
            outgoing &out = to_server.front();
            size_t len = out.bytes.size() - front_sent;
            // a packet begun must be finished as it was begun; a new one
            // is no larger than the server may hold
            if (half == half_sent::none) {
                take_terminal_news();
                len = std::min(len, pacer.room(clock_ms()));
                if (len == 0)
                    return true;
            }
            ssize_t rc = libssh2_channel_write_ex(channel(), 0, out.bytes.data() + front_sent, len);
            if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) {
                // a half-sent packet waits for the socket, anything else for
                // the server's window to open
                half = packet_half_sent(call.session.get()) ? half_sent::keys : half_sent::none;
                return true;
            }
            half = half_sent::none;
            if (rc < 0) {
                report_channel_write_error(rc);
                return false;
            }
            // writing reads what has come in meanwhile into the library
            more_pending = true;
            pacer.sent(static_cast<size_t>(rc), clock_ms());
            front_sent += static_cast<size_t>(rc);
            if (out.keys)
                keys_waiting -= static_cast<size_t>(rc);
            if (front_sent < out.bytes.size())
                continue;
            if (out.pause_after_ms > 0)
                hold_until_ms = clock_ms() + out.pause_after_ms;
            to_server.pop_front();
            front_sent = 0;
        }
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

    // At most `room` bytes of the user's keys. false ends the relay.
    bool handle_terminal(time_t now, size_t room)
    {
        check_account_expiry();
        if (now - last_input > 15) {
            input_idle += static_cast<int>(now - last_input);
            call.idle_changed = true;
        }
        last_input = now;
        last_activity = now;

        room = std::min(room, in_buf.size());
        ssize_t n = read(0, in_buf.data(), room);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            report_terminal_error(_("Error reading from standard input: (%d) %s"));
            return false;
        }
        if (n == 0)
            return false;
        size_t len = static_cast<size_t>(n);
        if (!line_checks())
            len = gather_paste(len, room);
        return handle_input(in_buf.data(), len);
    }

    // A terminal hands a paste over a few kilobytes at a time. Without line
    // checks the pieces that follow at once join the first, so that a paste
    // reaches the server in large packets; typing, a key or a few a read,
    // never waits for this.
    size_t gather_paste(size_t len, size_t room)
    {
        while (len >= PASTE_PIECE && len < room) {
            pollfd p = {STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, PASTE_GATHER_MS) != 1 || !(p.revents & POLLIN))
                break;
            ssize_t n = read(STDIN_FILENO, in_buf.data() + len, room - len);
            if (n <= 0)
                break;
            len += static_cast<size_t>(n);
        }
        return len;
    }

    // The next keys typed before the relay, at most `room`. false ends the
    // relay.
    bool handle_typed_ahead(size_t room)
    {
        const std::string &keys = call.typed_ahead;
        size_t len = std::min({room, in_buf.size(), keys.size() - typed_ahead_at});
        memcpy(in_buf.data(), keys.data() + typed_ahead_at, len);
        typed_ahead_at += len;
        return handle_input(in_buf.data(), len);
    }

    // One chunk of the user's keys: mirrored, checked and forwarded. false
    // ends the relay.
    bool handle_input(char *chunk, size_t len)
    {
        if (memchr(chunk, 0x04, len))
            ctrl_d = true;
        if (line_checks()) {
            if (!mirror_keys(mirror, chunk, len)) {
                refuse_line(_("  <-- Sorry, command too long!"), chunk, &len);
                mirror_clear(mirror);
            } else if (!check_lines(chunk, &len)) {
                return false;
            }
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
                watch().heard();
                take_terminal_news();
                pacer.output(static_cast<size_t>(n), clock_ms());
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
            // recorded first: what reached the user is in the recording
            // whatever becomes of the process while the terminal takes it
            if (!record_output(call, out_buf.data(), static_cast<size_t>(n)))
                return recording_failed();
            if (terminal_write_all(1, out_buf.data(), static_cast<size_t>(n)) != 0) {
                report_terminal_error(_("Error writing to standard output: (%d) %s"));
                return false;
            }
        }
        // more is waiting: the next round reads it after a look at the keys
        more_pending = true;
        return true;
    }

    // A session that can no longer be recorded ends (it must not go on
    // unrecorded); the user has been told, and the row says why.
    bool recording_failed()
    {
        failure = ::recording_failed(call);
        return false;
    }

    // A server that has sent nothing, not even a keep-alive reply, for the
    // time-out is gone (stopped, or the network to it is): the session
    // ends as when it closes, and says so.
    void end_silent()
    {
        end_silent_session(call, watch().limit_ms);
        failure = SESSION_SERVER_SILENT;
    }

    void run()
    {
        interrupted = 'N';
        for (;;) {
            // a hang-up or a termination request ends the session as when
            // the server closes
            if (hangup_pending()) {
                call.stop_seen = true;
                return;
            }
            if (window_resized == 'Y' && half == half_sent::none)
                resize();

            // Keep-alives while idle, so that a target that went away is
            // noticed; a wait is never longer than the next one is due, nor
            // than the server may still stay silent, nor than a pending
            // Ctrl-D or a refusal's pause may wait.
            long long wait_ms = watch().next_wait_ms(call, CTRL_D_WAIT * 1000LL);
            if (wait_ms < 0) {
                end_silent();
                return;
            }
            if (hold_until_ms > 0)
                wait_ms = std::clamp(hold_until_ms - clock_ms(), 0LL, wait_ms);
            else if (!to_server.empty() && half == half_sent::none && pacer.room(clock_ms()) == 0)
                wait_ms = std::min(wait_ms, pacer.wait_ms(clock_ms()));

            // The user's next keys when there is room for them; the socket for
            // output, or, while a packet is half-sent, for room to finish it
            // (nothing is read then: reading may have to send).
            const size_t room = keys_room();
            const bool keys_wanted = room > 0;
            const bool typed_ahead = keys_wanted && typed_ahead_at < call.typed_ahead.size();
            const bool buffered = half == half_sent::none && (more_pending || channel_has_buffered_data(channel()));
            pollfd fds[2] = {{keys_wanted && !typed_ahead ? STDIN_FILENO : -1, POLLIN, 0},
                             {call.socket_fd(), static_cast<short>(half == half_sent::none ? POLLIN : POLLOUT), 0}};
            const long long start = clock_ms();
            wait_result w = wait_ready(fds, 2, buffered || typed_ahead ? 0 : static_cast<int>(wait_ms));
            watch().waited(clock_ms() - start);
            if (w == wait_result::failed) {
                fputs(_("Could not select FDs\n"), stderr);
                return;
            }
            if (w == wait_result::stopped)
                continue;
            time_t now = clock_now();
            if (typed_ahead) {
                if (!handle_typed_ahead(room))
                    return;
            } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!handle_terminal(now, room))
                    return;
            }
            const bool socket_ready = fds[1].revents != 0;
            if (half == half_sent::none && (fds[1].revents & POLLIN))
                watch().heard();
            if ((half == half_sent::none && (buffered || socket_ready)) ||
                (half == half_sent::library && socket_ready)) {
                if (!handle_server(now))
                    return;
                half = packet_half_sent(call.session.get()) ? half_sent::library : half_sent::none;
            }
            if (half != half_sent::library && !send_to_server())
                return;
            if (call.idle_changed)
                idle_writer.post(input_idle, call.output_idle);
            if (half == half_sent::none && libssh2_channel_eof(channel()) == 1) {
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
    libssh2_session_callback_set(call.session.get(), LIBSSH2_CALLBACK_IGNORE,
                                 reinterpret_cast<void *>(count_terminal_write));
    relay r(call);
    r.run();
    return r.failure;
}
