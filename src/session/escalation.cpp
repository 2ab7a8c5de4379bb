// Switching to a privileged user after login: the gateway watches the
// server's output for the configured prompts and types the switch command
// (su, sudo or enable) and the password; then, for a container, the
// command that enters it on its host node.
#include "session/engine.h"

#include "common/i18n.h"
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "login/login_state.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

bool usable_prompt(const char *prompt)
{
    return strlen(prompt) >= 3;
}

bool chunk_contains(std::string_view chunk, const char *needle)
{
    return chunk.find(needle) != std::string_view::npos;
}

// The remaining wait in milliseconds: the time-out minus what has passed
// since `base`, the full time-out when nothing is left; -1 without one.
int remaining_ms(int timeout, time_t base)
{
    if (timeout <= 0)
        return -1;
    long left = timeout - static_cast<long>(clock_now() - base);
    if (left <= 0)
        left = timeout;
    return static_cast<int>(left * 1000);
}

bool timed_out(int timeout, time_t base)
{
    return timeout > 0 && clock_now() - base >= timeout;
}

// A Ctrl-C or a hang-up while the session waits for the server: the
// session ends (result 0).
int stop_session(session_call &call)
{
    call.stop_seen = true;
    libssh2_channel_send_eof(call.channel.get());
    libssh2_channel_set_blocking(call.channel.get(), 0);
    return 0;
}

struct dialogue {
    session_call &call;
    const server_record &r;
    bool switch_sent = false;
    bool password_sent = false;
    bool output_seen = false;
    time_t time_base;
    time_t last_empty;
    std::vector<char> chunk;
    size_t chunk_len = 0;
    bool drained = true;  // the last read found nothing left in the library

    explicit dialogue(session_call &c) : call(c), r(*c.conn), chunk(OUTPUT_CHUNK)
    {
        time_base = clock_now();
        last_empty = time_base;
    }

    // Writes server output to the full recording, then to where the
    // session's output goes. 0, or the session's result after a failed
    // write.
    int emit(const char *data, size_t len)
    {
        // the recording failure is reported there; the session must not go on
        // unrecorded
        if (!record_output(call, data, len))
            return recording_failed(call);
        int fd = (call.command.empty() || call.virtual_flag) ? 1 : call.out_fd;
        if (terminal_write_all(fd, data, len) != 0) {
            int e = errno ? errno : EIO;
            return fd == 1 ? output_error(e) : output_file_failed(call, e);
        }
        return 0;
    }

    int output_error(int error)
    {
        char msg[512];
        snprintf(msg, sizeof msg, _("Error writing to output: (%d) %s"), error, strerror(error));
        std::string text = std::string("\r\n") + msg + "\r\n";
        terminal_write_all(1, text.data(), text.size());
        fprintf(stderr, "%s\n", msg);
        return SESSION_OUTPUT_ERROR;
    }

    int send(const char *text)
    {
        int rc = channel_write_all(call, text, strlen(text));
        drained = false;  // the write may have taken in more output
        if (rc == CHANNEL_SERVER_SILENT)
            return SESSION_SERVER_SILENT;
        if (rc != 0) {
            write_session_message(call, "\r\nError writing to channel\r\n");
            fputs("Error writing to channel\n", stderr);
            return SESSION_CHANNEL_WRITE_ERROR;
        }
        return 0;
    }

    const char *switch_command(char *buf, size_t size) const
    {
        if (r.switch_sudo == 'Y')
            return "sudo su - ; exit\r";
        if (r.switch_sudo == 'E')
            return "enable\r";
        snprintf(buf, size, "su - %s ; exit\r", r.switch_user);
        return buf;
    }

    // -1 go on reading; 0 the dialogue is done; else the session's result.
    int search(std::string_view text)
    {
        if (!switch_sent && chunk_contains(text, r.prompt1)) {
            char buf[1024];
            if (int rc = send(switch_command(buf, sizeof buf)); rc != 0)
                return rc;
            if (strcmp(call.user_name, "root") == 0)
                return 0;
            switch_sent = true;
            return -1;
        }
        // Only output that follows the switch command can hold its password
        // prompt: a banner with the prompt's text must never get a password.
        if (switch_sent && !password_sent && usable_prompt(r.prompt2) && chunk_contains(text, r.prompt2)) {
            const char *password = r.switch_sudo == 'Y' ? r.password : r.switch_password;
            if (credential_usable(password)) {
                char buf[1024];
                snprintf(buf, sizeof buf, "%s\r", password);
                int rc = send(buf);
                OPENSSL_cleanse(buf, sizeof buf);
                if (rc != 0)
                    return rc;
            } else if (!call.interactive()) {
                // the command would be typed into the password prompt
                return no_switch_password();
            }
            // without a usable password the prompt is left to the user
            if (call.interactive())
                return 0;
            password_sent = true;
            return -1;
        }
        if (usable_prompt(r.prompt3) && chunk_contains(text, r.prompt3))
            return 0;
        return -1;
    }

    // A read: >0 bytes in chunk, 0 nothing now, <0 error code.
    ssize_t read_chunk()
    {
        ssize_t n = libssh2_channel_read_ex(call.channel.get(), 0, chunk.data(), chunk.size());
        if (n == LIBSSH2_ERROR_EAGAIN)
            return 0;
        if (n == 0)
            return 0;
        return n;
    }

    int read_error(ssize_t n)
    {
        report_unreadable_session(call, n);
        return SESSION_CHANNEL_READ_ERROR;
    }

    int time_out()
    {
        if (switch_sent) {
            if (r.switch_sudo == 'N')
                fputs(_("Password prompt could not be found in server response. Probably first logged in as "
                        "privileged user. Dropping to remote shell.\n"),
                      stderr);
            return -1;
        }
        std::string text = std::string("\r\n\n") + _("Timeout waiting for server response.\n");
        if (output_seen) {
            text += "\r\n";
            text += _("First prompt could not be found in server response. Make sure first prompt has been "
                      "specified correctly.\n");
        }
        write_session_message(call, text.c_str());
        return 0;
    }

    int no_switch_password()
    {
        fprintf(stderr, "No switch password for %s\n", r.name);
        session_banner(call, _("No switch password"));
        return session_exec_failed(call, _("FAILED: No switch password"), "No switch password");
    }

    // End of file or Ctrl-C after nothing came: the session's result, or
    // -1 to go on waiting.
    int closed_or_interrupted()
    {
        if (libssh2_channel_eof(call.channel.get()) == 1) {
            std::string text = std::string("\r\n\n") + _("Server closed connection.\n");
            write_session_message(call, text.c_str());
            return SESSION_SERVER_CLOSED;
        }
        if (call.stopping())
            return stop_session(call);
        return -1;
    }

    void count_idle()
    {
        time_t now = clock_now();
        if (now - last_empty > 15) {
            call.output_idle += static_cast<int>(now - last_empty);
            call.idle_changed = true;
        }
        if (call.settings.shell_activity_server >= 1)
            last_activity = now;
    }

    int run()
    {
        // whatever the shell has said so far; the last block is searched first
        for (;;) {
            ssize_t n = read_chunk();
            if (n <= 0)
                break;
            chunk_len = static_cast<size_t>(n);
            output_seen = true;
            if (int rc = emit(chunk.data(), chunk_len); rc != 0)
                return rc;
        }
        if (!escalation_dialogue_runs(call)) {
            call.output_waiting = chunk_len > 0;
            return -1;
        }

        const int timeout = call.settings.timeout;
        bool pending = chunk_len > 0;
        for (;;) {
            // also while the server keeps talking without the prompt
            if (call.stopping())
                return stop_session(call);
            // wait only once the library has said that nothing is left
            bool readable = pending || !drained;
            if (!readable) {
                wait_result w = wait_channel_readable(call, remaining_ms(timeout, time_base));
                if (w == wait_result::failed) {
                    fputs(_("Could not select FDs\n"), stderr);
                    return 0;
                }
                readable = w == wait_result::ready;
            }
            if (readable) {
                count_idle();
                if (pending) {
                    pending = false;
                } else {
                    ssize_t n = read_chunk();
                    if (n < 0)
                        return read_error(n);
                    if (n == 0) {
                        drained = true;
                        time_base = last_empty = clock_now();
                        if (int rc = closed_or_interrupted(); rc >= 0)
                            return rc;
                        continue;
                    }
                    drained = false;
                    chunk_len = static_cast<size_t>(n);
                    output_seen = true;
                    if (int rc = emit(chunk.data(), chunk_len); rc != 0)
                        return rc;
                }
                int rc = search(std::string_view(chunk.data(), chunk_len));
                if (rc == 0)
                    return -1;
                if (rc > 0)
                    return rc;
                continue;
            }
            if (timed_out(timeout, time_base))
                return time_out();
            if (int rc = closed_or_interrupted(); rc >= 0)
                return rc;
        }
    }
};

}  // namespace

bool escalation_dialogue_runs(const session_call &call)
{
    return call.escalate && usable_prompt(call.conn->prompt1);
}

const char *typed_switch_user(const session_call &call)
{
    const server_record &r = *call.conn;
    if (!escalation_dialogue_runs(call) || r.switch_sudo == 'Y' || r.switch_sudo == 'E' || r.switch_user[0] == '\0')
        return nullptr;
    return r.switch_user;
}

int run_escalation_dialogue(session_call &call)
{
    dialogue d(call);
    int rc = d.run();
    call.last_output = d.last_empty > call.last_output ? d.last_empty : call.last_output;
    return rc;
}

int enter_container(session_call &call)
{
    const int timeout = call.settings.timeout;
    time_t base = clock_now();
    for (;;) {
        if (call.stopping())
            return stop_session(call);
        // the node's prompt may have come with the first read already
        wait_result w = call.output_waiting ? wait_result::ready : wait_channel_readable(call, remaining_ms(timeout, base));
        call.output_waiting = false;
        if (w == wait_result::ready) {
            char buf[1024];
            snprintf(buf, sizeof buf, "vzctl enter %s ; exit\r", call.container);
            int sent = channel_write_all(call, buf, strlen(buf));
            if (sent == CHANNEL_SERVER_SILENT)
                return SESSION_SERVER_SILENT;
            return sent == 0 ? -1 : 0;
        }
        if (w == wait_result::failed) {
            fputs(_("Could not select FDs\n"), stderr);
            return 0;
        }
        if (timed_out(timeout, base)) {
            std::string text = std::string("\r\n\n") + _("Timeout waiting for server response.\n");
            write_session_message(call, text.c_str());
            return 0;
        }
        if (libssh2_channel_eof(call.channel.get()) == 1)
            return 0;
    }
}
