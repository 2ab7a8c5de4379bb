// The session engine after authentication (mode 'S'): the channel, the pty
// with the forwarded environment and the shell, the user's terminal, and
// the orderly end of a session.
#include "session/engine.h"

#include "common/clock.h"
#include "common/i18n.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "db/db.h"
#include "db/ssh_users.h"
#include "login/login_state.h"
#include "session/banner.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

const char *last_error(session_call &call)
{
    char *msg = nullptr;
    libssh2_session_last_error(call.session.get(), &msg, nullptr, 0);
    return msg ? msg : "";
}

// The failures after the channel exists: channel, session and socket are
// released, the files closed and their rows ended.
int fail_with_channel(session_call &call, const char *status, const char *description)
{
    // the rows that say how the session ended wait for a database that
    // stalls meanwhile
    closing_writes closing;
    set_session_status(call, status);
    libssh2_session_set_blocking(call.session.get(), 1);
    call.channel.reset();
    end_ssh_connection(call.session, call.sock, description);
    close_session_recordings(call, true);
    return 1;
}

void forward_environment(session_call &call)
{
    if (call.settings.env_vars[0] == '\0')
        return;
    std::string list = call.settings.env_vars;  // split a copy: others read the setting too
    char *save = nullptr;
    for (char *name = strtok_r(list.data(), ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
        const char *value = getenv(name);
        if (!value)
            continue;
        int rc = libssh2_channel_setenv_ex(call.channel.get(), name, static_cast<unsigned>(strlen(name)), value,
                                           static_cast<unsigned>(strlen(value)));
        if (rc != 0) {
            // the value may be private: only the name is logged
            fprintf(stderr, "Could not set remote environment variable: %s (%d)\n", name, rc);
            fprintf(stderr, "Setting environment failed: %s\n", last_error(call));
            break;
        }
    }
}

void restore_terminal(session_call &call)
{
    call.checks.reset();
    if (!call.terminal_saved)
        return;
    call.terminal_saved = false;
    if (tcsetattr(0, TCSANOW, &call.saved_tio) != 0) {
        fputs(_("Could not restore stdin tty mode\n"), stderr);
        // a terminal that hung up has no mode left to restore; the login
        // still ends on record
        if (!hangup_pending())
            fatal_exit(1, nullptr);
    }
}

// The longest the end of a stopped session waits for each step of the
// server's side of the close.
constexpr long STOPPED_END_TIMEOUT_MS = 1000;

// Takes what the user typed during a wait before the relay: a Ctrl-C (or
// the end of the terminal's input) stops the session, the rest is kept.
void take_typed_ahead(session_call &call)
{
    char buf[INPUT_CHUNK];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0 || memchr(buf, 0x03, static_cast<size_t>(n))) {
        call.user_stop = true;
        return;
    }
    call.typed_ahead.append(buf, static_cast<size_t>(n));
}

}  // namespace

int keepalive_interval(const settings_record &settings)
{
    // the library sends no more often than every 2 seconds
    if (settings.timeout <= 0)
        return 5;
    return std::clamp(settings.timeout / 2, 2, 5);
}

long long server_silence_limit_ms(const settings_record &settings)
{
    if (settings.timeout <= 0)
        return 0;
    // two keep-alives at least, whatever the time-out
    int seconds = std::max(settings.timeout, 2 * keepalive_interval(settings));
    return static_cast<long long>(seconds) * 1000;
}

server_watch::server_watch(const settings_record &settings)
    : limit_ms(server_silence_limit_ms(settings)), interval_s(keepalive_interval(settings))
{
}

void server_watch::look(int fd)
{
    unsigned long long now = socket_bytes_received(fd);
    if (now != received) {
        received = now;
        heard();
    }
}

long long server_watch::remaining_ms(long long wanted_ms) const
{
    if (limit_ms <= 0)
        return wanted_ms;
    if (silent())
        return -1;
    return std::min(wanted_ms, limit_ms - quiet_ms);
}

bool server_watch::wants_reply() const
{
    if (limit_ms <= 0)
        return false;
    // From about half the limit on (half an interval past it, so that the
    // mark never falls where the keep-alives of a quiet server land), every
    // keep-alive asks: a server whose replies come late (a loaded target, a
    // full queue on the way) then has two or three in flight before the
    // limit, and an idle login on a quick server gets one reply every 20 s
    // at the default time-out. Keep-alives go out every interval on the
    // library's whole-second clock, so the next one may come an interval
    // and a second later: with a short limit they ask earlier, so that at
    // least one leaves half an interval for its reply.
    const long long interval_ms = interval_s * 1000LL;
    const long long from_ms = std::min(limit_ms / 2 + interval_ms / 2, limit_ms - interval_ms * 3 / 2 - 1000);
    return quiet_ms > std::max(0LL, from_ms);
}

int server_watch::keepalive(session_call &call)
{
    LIBSSH2_SESSION *s = call.session.get();
    pollfd p = {call.socket_fd(), POLLOUT, 0};
    if (packet_half_sent(s) || poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
        return 1;  // look again shortly
    libssh2_keepalive_config(s, wants_reply() ? 1 : 0, static_cast<unsigned>(interval_s));
    int next = 0;
    int rc = libssh2_keepalive_send(s, &next);
    if (rc != 0)
        fprintf(stderr, "SSH keep-alive send failed: %d\n", rc);
    return next;
}

long long server_watch::next_wait_ms(session_call &call, long long wanted_ms)
{
    look(call.socket_fd());
    if (silent())
        return -1;
    int next = keepalive(call);
    if (next > 0)
        wanted_ms = std::min(wanted_ms, next * 1000LL);
    return remaining_ms(wanted_ms);
}

bool packet_half_sent(LIBSSH2_SESSION *session)
{
    return (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
}

void end_silent_session(session_call &call, long long silence_ms)
{
    std::string text = std::string("\r\n\n") + _("Timeout waiting for server response.\n");
    write_session_message(call, text.c_str());
    fprintf(stderr, "Server %s silent for %lld s, session ended\n", printable_text(call.conn->name).c_str(),
            silence_ms / 1000);
    call.end_status = _("FAILED: Timeout waiting for server response");
    call.stop_seen = true;
}

void report_unreadable_session(session_call &call, ssize_t code)
{
    // The library refuses a packet over its limit and cannot read on: with
    // echo off, sshd answers each write into the terminal with a packet as
    // long as the write.
    const bool too_large = code == LIBSSH2_ERROR_OUT_OF_BOUNDARY;
    std::string text = std::string("\r\n\n") +
                       (too_large ? _("Network error. The server sent a packet larger than the SSH library accepts.")
                                  : _("Network error. Cannot read from SSH session.")) +
                       "\r\n";
    write_session_message(call, text.c_str());
    if (too_large)
        fprintf(stderr, "Channel read error: (%d) %s: the server sent a packet larger than the SSH library accepts "
                        "(%d bytes)\n",
                static_cast<int>(code), last_error(call), LIBSSH2_PACKET_MAXPAYLOAD);
    else
        fprintf(stderr, "Channel read error: (%d) %s\n", static_cast<int>(code), last_error(call));
}

void end_unreadable_session(session_call &call, ssize_t code)
{
    report_unreadable_session(call, code);
    call.end_status = code == LIBSSH2_ERROR_OUT_OF_BOUNDARY ? _("FAILED: Network error: packet too large")
                                                            : _("FAILED: Network error");
    call.stop_seen = true;
}

int normal_end(session_call &call, int result)
{
    // the rows that say how the session ended wait for a database that
    // stalls meanwhile
    closing_writes closing;
    if (call.stop_seen || call.stopping())
        libssh2_session_set_timeout(call.session.get(), STOPPED_END_TIMEOUT_MS);
    libssh2_session_set_blocking(call.session.get(), 1);
    call.channel.close();
    call.channel.reset();
    end_ssh_connection(call.session, call.sock, "Normal shutdown");
    set_session_status(call, call.end_status.empty() ? _("SUCCESS: done") : call.end_status.c_str());
    finish_session_recordings(call);
    if (call.has_command && !call.virtual_flag)
        replay_output_file(call);
    return result;
}

int terminal_write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t w = ::write(fd, p, len);
        if (w < 0) {
            // a terminal that stopped reading must not hold a login that
            // is asked to end
            if (errno == EINTR && !hangup_pending())
                continue;
            // someone made the terminal non-blocking: wait, don't spin
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, -1) != wait_result::failed &&
                !hangup_pending())
                continue;
            return -1;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

wait_result wait_session_socket(session_call &call, int timeout_ms)
{
    int dirs = libssh2_session_block_directions(call.session.get());
    short events = 0;
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND)
        events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        events |= POLLOUT;
    if (events == 0) {
        // the library names no direction: look again shortly, never spin
        wait_result w = wait_fd(call.socket_fd(), POLLIN, timeout_ms < 0 || timeout_ms > 100 ? 100 : timeout_ms);
        return w == wait_result::idle ? wait_result::ready : w;
    }
    return wait_fd(call.socket_fd(), events, timeout_ms);
}

bool channel_has_buffered_data(LIBSSH2_CHANNEL *channel)
{
    // Counted over the library's whole queue: libssh2_poll_channel_read
    // gives up at a packet too short for a channel number, and the reply to
    // a keep-alive is one, so it would hide the data behind it.
    unsigned long queued = 0;
    libssh2_channel_window_read_ex(channel, &queued, nullptr);
    return queued > 0;
}

wait_result wait_channel_readable(session_call &call, int timeout_ms)
{
    // Callers read until the library says "would block" before they wait,
    // so this is only a hint.
    if (channel_has_buffered_data(call.channel.get()))
        return wait_result::ready;
    if (timeout_ms < 0 || timeout_ms > STOP_CHECK_MS)
        timeout_ms = STOP_CHECK_MS;
    // The raw terminal sends no signal for Ctrl-C: before the relay it is
    // read here (within a bound; what is beyond waits in the terminal).
    const bool keys = call.interactive() && call.terminal_saved && call.typed_ahead.size() < INPUT_CHUNK * 16;
    pollfd pfd[2] = {{call.socket_fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    wait_result w = wait_ready(pfd, keys ? 2 : 1, timeout_ms, ctrl_c::see);
    if (w != wait_result::ready)
        return w;
    if (keys && pfd[1].revents != 0)
        take_typed_ahead(call);
    return pfd[0].revents != 0 ? wait_result::ready : wait_result::idle;
}

void interrupt_remote_command(session_call &call, bool pty)
{
    call.stop_seen = true;
    // The pty turns ^C into the interrupt of what runs in it. Without one
    // the command gets the end of its input now and loses its output when
    // the session closes the channel (this library cannot send the
    // "signal" request once the command runs).
    if (pty)
        channel_write_all(call, "\x03", 1);
    else
        libssh2_channel_send_eof(call.channel.get());
}

void report_channel_write_error(ssize_t code)
{
    char msg[256];
    snprintf(msg, sizeof msg, _("Network error. Cannot write to SSH session: (%d)"), static_cast<int>(code));
    std::string text = std::string("\r\n") + msg + "\r\n";
    terminal_write_all(1, text.data(), text.size());
    fprintf(stderr, _("Could not write to channel: (%d)\n"), static_cast<int>(code));
}

int channel_write_all(session_call &call, const char *data, size_t len)
{
    server_watch &watch = call.watch;
    while (len > 0) {
        ssize_t rc = libssh2_channel_write_ex(call.channel.get(), 0, data, len);
        if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) {
            // A half-sent packet waits for the socket; otherwise the server's
            // window is closed and its adjustment is awaited, with keep-alives
            // meanwhile: a server that answers them but takes nothing (a
            // stopped program) keeps the session, one that sends nothing at
            // all for its bound ends it. A stop request ends the wait.
            const bool half_sent = packet_half_sent(call.session.get());
            long long wait_ms = -1;
            if (half_sent) {
                watch.look(call.socket_fd());
                wait_ms = watch.remaining_ms(STOP_CHECK_MS);
            } else {
                wait_ms = watch.next_wait_ms(call, STOP_CHECK_MS);
            }
            if (wait_ms < 0) {
                end_silent_session(call, watch.limit_ms);
                return CHANNEL_SERVER_SILENT;
            }
            const long long start = clock_ms();
            wait_result w = wait_fd(call.socket_fd(), half_sent ? POLLOUT : POLLIN, static_cast<int>(wait_ms));
            watch.waited(clock_ms() - start);
            if (w == wait_result::failed || call.stopping())
                rc = LIBSSH2_ERROR_SOCKET_SEND;
            else
                continue;
        }
        if (rc < 0) {
            report_channel_write_error(rc);
            return -1;
        }
        data += rc;
        len -= static_cast<size_t>(rc);
    }
    return 0;
}

void write_session_message(session_call &call, const char *text)
{
    int fd = (call.command.empty() || call.virtual_flag) ? 1 : call.out_fd;
    if (fd != 1) {
        // the output file of a parallel command; once it takes no more, the
        // replay says the message after what the file kept
        if (!call.output_failed && terminal_write_all(fd, text, strlen(text)) != 0)
            output_file_failed(call, errno);
        if (call.output_failed)
            call.output_note += text;
        return;
    }
    if (terminal_write_all(fd, text, strlen(text)) != 0) {
        int e = errno;
        fprintf(stderr, _("Could not write output: (%d) %s\n"), e, strerror(e));
        // the terminal of a login that hung up is gone; the login still
        // ends on record
        if (!hangup_pending())
            fatal_exit(1, _("Output error."));
    }
}

bool set_raw_mode(struct termios *saved)
{
    if (tcgetattr(0, saved) != 0) {
        fputs(_("Could not get stdin attributes\n"), stderr);
        if (hangup_pending())
            return false;
        fatal_exit(1, nullptr);
    }
    struct termios raw = *saved;
    cfmakeraw(&raw);
    if (tcsetattr(0, TCSANOW, &raw) != 0) {
        fputs(_("Could not set stdin raw mode\n"), stderr);
        if (hangup_pending())
            return false;
        fatal_exit(1, nullptr);
    }
    return true;
}

int run_shell_phases(session_call &call)
{
    LIBSSH2_SESSION *s = call.session.get();

    // Keep-alives ask for a reply only when the server's silence bound
    // needs one (server_watch::keepalive): the library keeps each reply
    // queued for the life of the session.
    libssh2_keepalive_config(s, 0, static_cast<unsigned>(keepalive_interval(call.settings)));
    call.channel.adopt(libssh2_channel_open_ex(s, "session", 7, 2097152, 32768, nullptr, 0));
    if (!call.channel) {
        session_banner(call, _("Unable to open a session"));
        set_session_status(call, _("FAILED: Unable to open a session"));
        fprintf(stderr, "Channel failed (shell): %s, %ld\n", last_error(call), libssh2_session_get_timeout(s));
        end_ssh_connection(call.session, call.sock, "Channel failed");
        return 1;
    }
    libssh2_channel_set_blocking(call.channel.get(), 1);
    libssh2_channel_handle_extended_data2(call.channel.get(), LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);

    if (open_session_recordings(call) != 0) {
        // nothing has reached the server; the login goes on without this session
        session_banner(call, _("Log error."));
        return fail_with_channel(call, _("FAILED: Recording failed"), "Recording failed");
    }

    fflush(stdout);
    int flags = fcntl(1, F_GETFL);
    if (flags < 0 || fcntl(1, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        fputs(_("Could not set stdout in blocking mode\n"), stderr);
        fatal_exit(1, nullptr);
    }
    int cols = 80, rows = 24;
    if (!get_window_size(0, &cols, &rows)) {
        cols = 80;
        rows = 24;
    }

    if (call.has_command && !call.escalate) {
        int result = run_exec_command(call);
        if (result == 1)
            return 1;
        return normal_end(call, result);
    }

    if (libssh2_channel_request_pty_ex(call.channel.get(), call.terminal_type.data(),
                                       static_cast<unsigned>(call.terminal_type.size()), nullptr, 0, cols, rows, 0,
                                       0) != 0) {
        std::string msg = std::string("\r\n") + _("Failed requesting pty") + "\r\n";
        write_session_message(call, msg.c_str());
        fprintf(stderr, "PTY failed: %s\n", last_error(call));
        return fail_with_channel(call, _("FAILED: to get pty"), "PTY failed");
    }
    forward_environment(call);
    if (libssh2_channel_process_startup(call.channel.get(), "shell", 5, nullptr, 0) != 0) {
        std::string msg = std::string("\r\n") + _("Unable to request shell on allocated pty") + "\r\n";
        write_session_message(call, msg.c_str());
        fprintf(stderr, "Shell failed: %s\n", last_error(call));
        return fail_with_channel(call, _("FAILED: shell failed"), "Shell failed");
    }
    set_session_status(call, _("SUCCESS"));
    libssh2_channel_set_blocking(call.channel.get(), 0);

    if (call.interactive()) {
        // Standard input stays blocking: it is usually the same open terminal
        // as standard output, and the relay reads it only when poll says so.
        call.terminal_saved = set_raw_mode(&call.saved_tio);
        call.checks = load_line_checks(call.user, call.settings);
    }
    call.shell_start = clock_now();
    call.last_output = call.shell_start;
    last_activity = call.shell_start;

    int result = run_escalation_dialogue(call);
    if (result == 1)
        return 1;  // the dialogue released the session
    if (result < 0 && call.via_host_node)
        result = enter_container(call);
    if (result < 0) {
        if (call.interactive()) {
            result = run_interactive_relay(call);
        } else {
            result = run_typed_command(call);
            if (result == 1)
                return 1;
        }
    }

    restore_terminal(call);
    return normal_end(call, result);
}

int session_exec_failed(session_call &call, const char *status, const char *description)
{
    return fail_with_channel(call, status, description);
}
