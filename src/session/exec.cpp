// Commands on a server: by exec when no escalation is needed, else typed
// into the pty after the switch to the privileged user; and the replay of
// a parallel command's output under the server's banner.
#include "session/engine.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/ssh_users.h"
#include "session/banner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int COMMAND_WAIT_MS = 5000;
// How long a command typed into the pty is given, after its Ctrl-C, to be
// back at the prompt before the channel closes.
constexpr long long INTERRUPT_GRACE_MS = 3000;

const char *last_error(session_call &call)
{
    char *msg = nullptr;
    libssh2_session_last_error(call.session.get(), &msg, nullptr, 0);
    return msg ? msg : "";
}

// Server output of a command: into the full recording when there is one,
// then to the output file (parallel) or the terminal (virtual shell).
// false after reporting a write error; *result is then the command's.
bool write_output(session_call &call, const char *data, size_t len, int *result)
{
    if (!record_output(call, data, len)) {
        // the command must not go on unrecorded
        *result = recording_failed(call);
        return false;
    }
    if (terminal_write_all(call.out_fd, data, len) != 0) {
        int e = errno;
        if (call.output_file.is_open()) {
            *result = output_file_failed(call, e);
            return false;
        }
        char msg[512];
        snprintf(msg, sizeof msg, _("Error writing to output file: (%d) %s"), e, strerror(e));
        std::string text = std::string("\r\n") + msg + "\r\n";
        terminal_write_all(1, text.data(), text.size());
        fprintf(stderr, "%s\n", msg);
        return false;
    }
    return true;
}

bool usable_prompt(const char *prompt)
{
    return strlen(prompt) >= 3;
}

bool exit_due(const server_record &r, std::string_view chunk)
{
    auto has = [&](const char *p) { return usable_prompt(p) && chunk.find(p) != std::string_view::npos; };
    if (!usable_prompt(r.prompt3) || has(r.prompt3))
        return true;
    // su to a named user: the login shell's prompt is not the end
    if (r.switch_sudo == 'N' && r.switch_user[0] != '\0')
        return false;
    return has(r.prompt1);
}

// After the Ctrl-C of a command typed into the pty, what comes until the
// prompt is back. The ^C must reach the command before the channel closes:
// sudo relays it from a pty of its own, and a sudo that has not read it yet
// when the pty hangs up leaves the command running (su does not pass the
// hang-up on). Bounded: a prompt that never matches, a hang-up or another
// Ctrl-C end the wait, looked at on every pass: a server that never stops
// printing must not hold it.
void await_prompt_after_interrupt(session_call &call, std::vector<char> &buf, int *result)
{
    LIBSSH2_CHANNEL *ch = call.channel.get();
    const long long until = clock_ms() + INTERRUPT_GRACE_MS;
    while (!stop_requested() && clock_ms() < until) {
        ssize_t n = libssh2_channel_read_ex(ch, 0, buf.data(), buf.size());
        if (n > 0) {
            call.watch.heard();
            if (!write_output(call, buf.data(), static_cast<size_t>(n), result))
                return;
            if (exit_due(*call.conn, std::string_view(buf.data(), static_cast<size_t>(n))))
                return;
            continue;
        }
        if (n != LIBSSH2_ERROR_EAGAIN || libssh2_channel_eof(ch))
            return;
        const long long left = until - clock_ms();
        if (left <= 0)
            return;
        wait_result w = wait_channel_readable(call, static_cast<int>(left));
        if (w == wait_result::stopped || w == wait_result::failed)
            return;
    }
}

// A Ctrl-C or a hang-up ends a command typed into the pty; the command
// that takes the Ctrl-C ends, the others of a run go on.
bool stop_typed_command(session_call &call, std::vector<char> &buf, int *result)
{
    if (!hangup_pending() && !take_interrupt())
        return false;
    interrupt_remote_command(call, true);
    if (!hangup_pending())
        await_prompt_after_interrupt(call, buf, result);
    return true;
}

// One wait of a command's read loop for the server's next bytes. false
// when the loop must end: the server has been silent for the time-out (the
// session is ended as such) or the wait itself failed.
bool wait_for_command_output(session_call &call)
{
    server_watch &watch = call.watch;
    long long wait_ms = watch.next_wait_ms(call, COMMAND_WAIT_MS);
    if (wait_ms < 0) {
        end_silent_session(call, watch.limit_ms);
        return false;
    }
    const long long start = clock_ms();
    wait_result w = wait_channel_readable(call, static_cast<int>(wait_ms));
    watch.waited(clock_ms() - start);
    if (w == wait_result::failed) {
        fputs(_("Could not select FDs\n"), stderr);
        return false;
    }
    if (w == wait_result::ready)
        watch.heard();
    return true;
}

}  // namespace

int run_exec_command(session_call &call)
{
    LIBSSH2_CHANNEL *ch = call.channel.get();
    if (libssh2_channel_process_startup(ch, "exec", 4, call.command.data(),
                                        static_cast<unsigned>(call.command.size())) < 0) {
        fprintf(stderr, "Failed executing command: %s\n", last_error(call));
        session_banner(call, _("Failed executing command"));
        return session_exec_failed(call, _("FAILED: to execute command"), "Exec failed");
    }
    libssh2_channel_set_blocking(ch, 0);
    std::vector<char> buf(OUTPUT_CHUNK);
    bool drained = false;  // wait only once the library has nothing left
    int result = 0;
    for (;;) {
        if (drained && !wait_for_command_output(call))
            break;
        if (stop_requested()) {
            // left set: one Ctrl-C ends every command of a parallel run
            interrupt_remote_command(call, false);
            break;
        }
        ssize_t n = libssh2_channel_read_ex(ch, 0, buf.data(), buf.size());
        drained = n == LIBSSH2_ERROR_EAGAIN;
        if (drained)
            continue;
        if (n < 0) {
            end_unreadable_session(call, n);
            break;
        }
        if (n == 0)
            break;
        call.watch.heard();
        if (!write_output(call, buf.data(), static_cast<size_t>(n), &result))
            break;
    }
    return result;
}

int run_typed_command(session_call &call)
{
    LIBSSH2_CHANNEL *ch = call.channel.get();
    const server_record &r = *call.conn;
    // the whole command, however long: a cut command could run something else
    std::string line = call.command + "\r";
    int sent = channel_write_all(call, line.data(), line.size());
    if (sent == CHANNEL_SERVER_SILENT)
        return 0;
    if (sent != 0) {
        write_session_message(call, "\r\nError writing to channel\r\n");
        fputs("Error writing to channel\n", stderr);
        fprintf(stderr, "Failed executing command (%s): %s\n", call.command.c_str(), last_error(call));
        std::string text = std::string("\r\n\033[0;31m") + _("Failed executing command") + "\033[0m";
        write_session_message(call, text.c_str());
        return session_exec_failed(call, _("FAILED: to execute command"), "Exec failed");
    }

    const char *exit_text = r.switch_sudo == 'E' ? "exit\r" : "logout\r";
    bool exit_sent = false;
    bool drained = false;  // the command's write may have taken in output
    std::vector<char> buf(OUTPUT_CHUNK);
    int result = 0;
    for (bool first = true;; first = false) {
        if (drained && (!wait_for_command_output(call) || stop_typed_command(call, buf, &result)))
            break;
        ssize_t n = libssh2_channel_read_ex(ch, 0, buf.data(), buf.size());
        drained = n <= 0;
        if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
            end_unreadable_session(call, n);
            break;
        }
        if (n > 0) {
            call.watch.heard();
            if (!write_output(call, buf.data(), static_cast<size_t>(n), &result))
                break;
            if (!exit_sent && exit_due(r, std::string_view(buf.data(), static_cast<size_t>(n)))) {
                int sent = channel_write_all(call, exit_text, strlen(exit_text));
                if (sent == CHANNEL_SERVER_SILENT)
                    break;
                if (sent != 0) {
                    write_session_message(call, "\r\nError writing to channel\r\n");
                    fputs("Error writing to channel\n", stderr);
                    fprintf(stderr, "Failed sending exit (%s): %s\n", exit_text, last_error(call));
                    std::string text = std::string("\r\n\033[0;31m") + _("Failed to send exit") + "\033[0m";
                    write_session_message(call, text.c_str());
                    return session_exec_failed(call, _("FAILED: to send exit"), "Exec exit failed");
                }
                exit_sent = true;
                drained = false;
            }
        } else if (!first && n != LIBSSH2_ERROR_EAGAIN) {
            break;
        }
        if (stop_typed_command(call, buf, &result))
            break;
    }
    return result;
}

void replay_output_file(session_call &call)
{
    recording_file &file = call.output_file;
    if (!file.is_open())
        return;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        print_server_banner(call.conn->name, nullptr, nullptr, 0);
        fflush(stdout);
        if (lseek(file.fd.get(), 0, SEEK_SET) == 0) {
            std::vector<char> buf(OUTPUT_CHUNK);
            for (;;) {
                ssize_t n = read(file.fd.get(), buf.data(), buf.size());
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n <= 0)
                    break;
                if (terminal_write_all(1, buf.data(), static_cast<size_t>(n)) != 0) {
                    int e = errno;
                    char msg[512];
                    snprintf(msg, sizeof msg, _("Error writing to standard output: (%d) %s"), e, strerror(e));
                    std::string text = std::string("\r\n") + msg + "\r\n";
                    terminal_write_all(1, text.data(), text.size());
                    fprintf(stderr, "%s\n", msg);
                    break;
                }
            }
        }
        if (!call.output_note.empty())
            terminal_write_all(1, call.output_note.data(), call.output_note.size());
    }
    file.fd.reset();
    call.out_fd = 1;
    std::lock_guard<std::mutex> lock(db_mutex);
    end_sshlog(file.row);
}
