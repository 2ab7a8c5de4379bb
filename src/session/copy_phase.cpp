// The file copy of modes 'C' and 'D' on the authenticated connection: an
// SCP channel, the transfer, the status file that tells
// the progress, and the scplogs row with the outcome.
#include "session/engine.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/db.h"
#include "db/ssh_users.h"
#include "session/banner.h"
#include "session/user_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// What one read or write of the copy moves: large pieces keep the SSH
// packets full and the system calls few.
constexpr size_t COPY_PIECE = 256 * 1024;
// The progress marks fall where pieces of this size put them.
constexpr uint64_t MARK_STEP = 1024;
// How long one wait for the server lasts before the flags are looked at.
constexpr int WAIT_SLICE_MS = 200;

enum class outcome { completed, interrupted, network_error, file_error };

void say(const std::string &text)
{
    terminal_write_all(1, text.data(), text.size());
}

struct copy_state {
    session_call &call;
    LIBSSH2_CHANNEL *channel;
    uint64_t size = 0;
    uint64_t transferred = 0;
    double last_mark = 0.0;
    row_id scplog = 0;
    std::string local_name;  // the local file as the user sees it
    long long last_progress = clock_ms();
    bool eof_sent = false;

    bool status_failed = false;

    // The status file is written through at once: a watcher of the file
    // and the replay see every mark as soon as it is made. A log directory
    // that takes no more is said once, on the terminal and in the log; the
    // copy itself goes on.
    void status(const std::string &text)
    {
        if (status_failed || call.output_file.append(text.data(), text.size()) == 0)
            return;
        int e = errno;
        status_failed = true;
        say(std::string("\r\n") + _("Copy status could not be written.") + "\r\n");
        fprintf(stderr, "Could not write to SCP status file (%s): (%d) %s\n", call.output_file.path.c_str(), e,
                strerror(e));
    }

    void progress()
    {
        double percent = static_cast<double>(transferred) / static_cast<double>(size) * 100.0;
        if (percent > last_mark + 5.0 || transferred >= size) {
            char mark[32];
            snprintf(mark, sizeof mark, "...%.0f%%", percent);
            status(mark);
            last_mark = percent;
        }
    }

    void advance(uint64_t bytes)
    {
        last_progress = clock_ms();
        while (bytes > 0) {
            uint64_t step = bytes < MARK_STEP ? bytes : MARK_STEP;
            transferred += step;
            bytes -= step;
            progress();
        }
    }

    void set_row_status(const char *text)
    {
        if (scplog == 0)
            return;
        std::lock_guard<std::mutex> lock(db_mutex);
        update_scplog_status(scplog, text);
    }
};

enum class server_wait { ready, interrupted, stalled, failed };

// Waits while the library cannot go on. The session time-out counts from
// the last byte that moved: a copy that keeps moving never fails on it,
// one whose server stays silent that long does.
server_wait wait_for_server(copy_state &c)
{
    if (stop_requested())
        return server_wait::interrupted;
    wait_result r = wait_session_socket(c.call, WAIT_SLICE_MS);
    if (stop_requested())
        return server_wait::interrupted;
    if (r == wait_result::failed)
        return server_wait::failed;
    // Whatever the wait saw: a socket that only looks ready (the library
    // names no direction it waits for) must not hold a stalled copy.
    int limit = c.call.settings.timeout;
    if (limit > 0 && clock_ms() - c.last_progress >= static_cast<long long>(limit) * 1000)
        return server_wait::stalled;
    return server_wait::ready;
}

outcome upload_network_error(copy_state &c, ssize_t code)
{
    c.status(_("\nError"));
    char msg[256];
    snprintf(msg, sizeof msg, _("Network error. Cannot write to SSH session: (%d)"), static_cast<int>(code));
    say(std::string("\r\n") + msg + "\r\n");
    fprintf(stderr, "Could not write to channel: (%d)\n", static_cast<int>(code));
    return outcome::network_error;
}

// One wait of an upload for the server; what ends the upload, or nothing
// when it can go on.
std::optional<outcome> upload_wait(copy_state &c, ssize_t socket_error)
{
    switch (wait_for_server(c)) {
    case server_wait::ready:
        return std::nullopt;
    case server_wait::interrupted:
        return outcome::interrupted;
    case server_wait::stalled:
        return upload_network_error(c, LIBSSH2_ERROR_TIMEOUT);
    case server_wait::failed:
        break;
    }
    return upload_network_error(c, socket_error);
}

outcome upload(copy_state &c, std::vector<char> &buf)
{
    int fd = fileno(c.call.local_file.get());
    for (;;) {
        if (stop_requested())
            return outcome::interrupted;
        // Never more than announced: extra bytes of a file that grew
        // meanwhile would be taken for the next SCP command.
        uint64_t left = c.size - c.transferred;
        if (left == 0)
            return outcome::completed;
        size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        ssize_t n = read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The file shrank or could not be read: the server has not got
            // what was announced, so this is no completed copy.
            fprintf(stderr, "Could not read file (%s): (%d)\n", c.local_name.c_str(), n < 0 ? errno : 0);
            c.status(_("\nError"));
            return outcome::file_error;
        }
        const char *p = buf.data();
        size_t rest = static_cast<size_t>(n);
        while (rest > 0) {
            ssize_t w = libssh2_channel_write_ex(c.channel, 0, p, rest);
            if (w == 0 || w == LIBSSH2_ERROR_EAGAIN) {
                if (auto end = upload_wait(c, LIBSSH2_ERROR_SOCKET_SEND))
                    return *end;
                continue;
            }
            if (w < 0)
                return upload_network_error(c, w);
            p += w;
            rest -= static_cast<size_t>(w);
            c.advance(static_cast<uint64_t>(w));
        }
    }
}

// The server has the file only once it has read all of it and closed it,
// which it says by ending its side of the channel. While it drains what is
// still in flight, the window it gives back is its progress.
outcome finish_upload(copy_state &c)
{
    int rc;
    while ((rc = libssh2_channel_send_eof(c.channel)) == LIBSSH2_ERROR_EAGAIN)
        if (auto end = upload_wait(c, LIBSSH2_ERROR_SOCKET_SEND))
            return *end;
    if (rc < 0)
        return upload_network_error(c, rc);
    c.eof_sent = true;
    unsigned long window = libssh2_channel_window_write_ex(c.channel, nullptr);
    while ((rc = libssh2_channel_wait_eof(c.channel)) == LIBSSH2_ERROR_EAGAIN) {
        unsigned long now = libssh2_channel_window_write_ex(c.channel, nullptr);
        if (now > window)
            c.last_progress = clock_ms();
        window = now;
        if (auto end = upload_wait(c, LIBSSH2_ERROR_SOCKET_RECV))
            return *end;
    }
    if (rc < 0)
        return upload_network_error(c, rc);
    return outcome::completed;
}

outcome download(copy_state &c, std::vector<char> &buf)
{
    int fd = fileno(c.call.local_file.get());
    while (c.transferred < c.size) {
        if (stop_requested())
            return outcome::interrupted;
        // Reading only what is left of the file leaves the protocol's end
        // marker in the channel, so it can never reach the local file.
        uint64_t left = c.size - c.transferred;
        size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        ssize_t n = libssh2_channel_read_ex(c.channel, 0, buf.data(), want);
        if (n == LIBSSH2_ERROR_EAGAIN) {
            server_wait w = wait_for_server(c);
            if (w == server_wait::ready)
                continue;
            if (w == server_wait::interrupted)
                return outcome::interrupted;
            n = w == server_wait::stalled ? LIBSSH2_ERROR_TIMEOUT : LIBSSH2_ERROR_SOCKET_RECV;
        }
        if (n <= 0) {
            c.status(_("\nError"));
            char msg[256];
            snprintf(msg, sizeof msg, _("Network error. Cannot read from SSH session: (%d)"), static_cast<int>(n));
            say(std::string("\r\n") + msg + "\r\n");
            fprintf(stderr, "SSH channel read error: %d\n", static_cast<int>(n));
            return outcome::network_error;
        }
        const char *p = buf.data();
        size_t rest = static_cast<size_t>(n);
        while (rest > 0) {
            ssize_t w = write(fd, p, rest);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                int code = w < 0 ? -errno : 0;
                c.status(_("\nError"));
                char msg[512];
                snprintf(msg, sizeof msg, _("File error. Cannot write to local file (%s): (%d)"),
                         c.local_name.c_str(), code);
                say(std::string("\r\n") + msg + "\r\n");
                fprintf(stderr, "Could not write to file (%s): (%d)\n", c.local_name.c_str(), code);
                return outcome::file_error;
            }
            p += w;
            rest -= static_cast<size_t>(w);
            c.advance(static_cast<uint64_t>(w));
        }
    }
    return outcome::completed;
}

// The status file with its sshlogs row; every failure ends the process.
void open_status_file(session_call &call)
{
    std::string name = log_name_component(call.run_id.c_str()) + "_" + log_name_component(call.user_name) + "~" +
                       log_name_component(call.server.name) + "~" + log_name_component(call.stamp);
    int fd = create_log_file(call.log_dirs, log_kind::copy, name, true, &call.output_file.path);
    if (fd < 0) {
        fprintf(stderr, _("SCP status file (%s) creation failed: %s\n"), call.output_file.path.c_str(),
                strerror(errno));
        fatal_exit(1, nullptr);
    }
    call.output_file.fd.reset(fd);
    std::lock_guard<std::mutex> lock(db_mutex);
    call.output_file.row = insert_sshlog(call.serveractivity_id, call.user.id, call.conn->id, call.user_name,
                                         call.mode == 'C' ? "copy" : "rcopy", call.output_file.path.c_str(), 0,
                                         call.run_id.c_str());
    if (call.output_file.row == 0) {
        fprintf(stderr, _("SSH log entry (%s) creation failed: %llu\n"), call.output_file.path.c_str(), 0ULL);
        fatal_exit(1, nullptr);
    }
}

}  // namespace

int run_copy_phase(session_call &call)
{
    const bool is_upload = call.mode == 'C';
    LIBSSH2_SESSION *session = call.session.get();
    libssh2_struct_stat remote = {};
    LIBSSH2_CHANNEL *channel =
        is_upload ? libssh2_scp_send64(session, call.second_path.c_str(), call.local_stat.st_mode & 0777,
                                       static_cast<libssh2_int64_t>(call.local_stat.st_size), 0, 0)
                  : libssh2_scp_recv2(session, call.command.c_str(), &remote);
    if (!channel) {
        const char *error = ssh_last_error(call.session.get());
        char msg[1024];
        snprintf(msg, sizeof msg, _("%s. Check ownership and permission on remote server."), error);
        session_banner(call, msg);
        fprintf(stderr, "Channel failed (scp): %s\n", error);
        end_ssh_connection(call.session, call.sock, "Channel failed");
        call.local_file.reset();
        return 1;
    }
    call.channel.adopt(channel);
    // The copy waits for the server itself: the library's blocking calls
    // would fail a slow but moving copy on the session time-out.
    libssh2_channel_set_blocking(channel, 0);

    open_status_file(call);

    copy_state c{call, channel, 0, 0, 0.0, 0, call.local_path};
    c.size = is_upload ? static_cast<uint64_t>(call.local_stat.st_size) : static_cast<uint64_t>(remote.st_size);
    const std::string &source = call.command;
    const std::string &destination = is_upload ? call.second_path : call.local_path;
    {
        char header[1200];
        snprintf(header, sizeof header, _("Transferring...\nSource: %s\nDestination: %s\nSize: %ld bytes\n"),
                 source.c_str(), destination.c_str(), static_cast<long>(c.size));
        c.status(header);
    }
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        c.scplog = insert_scplog(call.gwactivity_id, call.user.id, is_upload ? 0 : call.server.id,
                                 is_upload ? call.server.id : 0, source.c_str(), destination.c_str(),
                                 static_cast<unsigned long>(c.size));
    }
    if (!is_upload)
        fputs("Starting file transfer\n", stderr);

    std::vector<char> buf(COPY_PIECE);
    outcome result = is_upload ? upload(c, buf) : download(c, buf);
    call.local_file.reset();
    if (is_upload && result == outcome::completed)
        result = finish_upload(c);

    if (result == outcome::network_error) {
        // a server that failed the copy is not waited for again
        c.status(_("\nClosing... "));
        call.stop_seen = true;
        libssh2_channel_set_blocking(channel, 0);
        call.channel.close();
        c.status(_("done"));
    } else if (result == outcome::interrupted) {
        c.status(_("\nInterrupted"));
        if (!c.eof_sent)
            libssh2_channel_send_eof(channel);
        libssh2_channel_set_blocking(channel, 0);
        call.channel.close();
    } else {
        c.status(_("\nClosing... "));
        libssh2_channel_set_blocking(channel, 1);
        if (!c.eof_sent) {
            libssh2_channel_send_eof(channel);
            libssh2_channel_wait_eof(channel);
        }
        call.channel.close();
        libssh2_channel_wait_closed(channel);
        c.status(_("done"));
    }

    switch (result) {
    case outcome::completed:
        c.set_row_status(_("Completed"));
        break;
    case outcome::interrupted:
        c.set_row_status(_("Interrupted by user"));
        break;
    case outcome::network_error:
        c.set_row_status(_("Network error"));
        break;
    case outcome::file_error:
        c.set_row_status(c.transferred >= c.size ? _("Completed") : _("File error"));
        break;
    }

    // what did not all arrive must not look like the file
    if (!is_upload && result != outcome::completed && c.transferred < c.size) {
        std::string partial = mark_partial_download(call.local_path);
        if (partial.empty())
            fprintf(stderr, "Incomplete download (%s) removed\n", c.local_name.c_str());
        else
            fprintf(stderr, "Incomplete download kept as %s\n", partial.c_str());
    }

    int rc = normal_end(call, 0);
    // A copy always shows its status file, also where the engine's end
    // replays no command output.
    replay_output_file(call);
    return rc;
}
