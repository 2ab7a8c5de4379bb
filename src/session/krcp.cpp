// krcp: the source is the running login's session, the destination a
// connection of its own from the gateway; both sides speak SFTP, so the
// data never passes through the user's terminal.
#include "session/krcp.h"

#include "common/i18n.h"
#include "common/owners.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "common/wait.h"
#include "session/credential_walk.h"
#include "session/server_gate.h"
#include "session/session.h"
#include "session/ssh_owners.h"
#include "session/terminal_echo.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t MAX_PATH_TEXT = 255;
constexpr size_t MAX_DESTINATION_TEXT = 357;
constexpr size_t MAX_SERVER_NAME = 100;
constexpr size_t MAX_JOINED_PATH = 254;
constexpr size_t USER_NAME_WIDTH = 33;
constexpr size_t FILE_CHUNK = 4096;
constexpr size_t ENTRY_NAME_WIDTH = 1024;
constexpr size_t LINK_TARGET_WIDTH = 4096;

// OpenSSH's SFTP server takes the two paths of a link request in the
// opposite order from the protocol draft that libssh2 follows: a link made
// the draft's way there would appear at the target's place. Decided per
// destination from its version banner.
bool reversed_symlink_order = true;

const char *usage_text()
{
    return _("Usage: krcp /src_path dst_server:/dst_path");
}

void show_error(const char *text)
{
    printf("\r\n\n\033[0;31m%s\033[0m\r\n\n", text);
    fflush(stdout);
}

// A message shown and kept as the copy's status.
void fail_with_status(row_id scplog, const char *text)
{
    show_error(text);
    update_scplog_status(scplog, text);
}

bool is_type(const LIBSSH2_SFTP_ATTRIBUTES &a, unsigned long type)
{
    return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (a.permissions & LIBSSH2_SFTP_S_IFMT) == type;
}

class sftp_owner {
public:
    explicit sftp_owner(LIBSSH2_SFTP *s = nullptr) : s_(s) {}
    ~sftp_owner() { reset(); }
    sftp_owner(const sftp_owner &) = delete;
    sftp_owner &operator=(const sftp_owner &) = delete;
    LIBSSH2_SFTP *get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    void reset(LIBSSH2_SFTP *s = nullptr)
    {
        if (s_)
            libssh2_sftp_shutdown(s_);
        s_ = s;
    }

private:
    LIBSSH2_SFTP *s_;
};

class sftp_handle_owner {
public:
    explicit sftp_handle_owner(LIBSSH2_SFTP_HANDLE *h) : h_(h) {}
    ~sftp_handle_owner()
    {
        if (h_)
            libssh2_sftp_close_handle(h_);
    }
    sftp_handle_owner(const sftp_handle_owner &) = delete;
    sftp_handle_owner &operator=(const sftp_handle_owner &) = delete;
    LIBSSH2_SFTP_HANDLE *get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    LIBSSH2_SFTP_HANDLE *h_;
};

// The connection to the destination, with the keyboard-interactive answer
// its session points at. Closing says why to the server, frees the session
// and closes the socket once the server has closed; an early return closes
// it as well.
struct destination_link {
    destination_link() = default;
    ~destination_link() { close("Closed"); }
    destination_link(const destination_link &) = delete;
    destination_link &operator=(const destination_link &) = delete;

    // Session failures before the handshake finished: no message to send.
    void drop() { close(nullptr); }
    void close(const char *description) { end_ssh_connection(session, sock, description); }

    unique_fd sock;
    ssh_session_owner session;
    kbdint_answer answer = {nullptr};
};

// Standard input in its own blocking mode while a prompt reads it; the
// relay's flags come back on every way out.
class blocking_stdin {
public:
    blocking_stdin() : flags_(fcntl(0, F_GETFL))
    {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK))
            fcntl(0, F_SETFL, flags_ & ~O_NONBLOCK);
    }
    ~blocking_stdin()
    {
        if (flags_ >= 0)
            fcntl(0, F_SETFL, flags_);
    }
    blocking_stdin(const blocking_stdin &) = delete;
    blocking_stdin &operator=(const blocking_stdin &) = delete;

private:
    int flags_;
};

void put(const char *text, size_t len)
{
    fd_write_all(1, text, len);
}

// One line typed on the raw terminal of the relay: CR or LF ends it,
// backspace erases, Ctrl-C, Ctrl-D or the end of input abandons it.
// Characters beyond the field's width are dropped. Echoes what is typed
// when asked (raw mode echoes nothing itself). false when abandoned.
bool read_terminal_line(char *buf, size_t size, bool echo)
{
    blocking_stdin mode;
    size_t len = 0;
    bool ended = false;
    for (;;) {
        // a hang-up abandons the line
        char ch;
        if (read_when_ready(0, &ch, 1) <= 0 || ch == 0x03 || ch == 0x04)
            break;
        if (ch == '\r' || ch == '\n') {
            ended = true;
            break;
        }
        if (ch == 0x7f || ch == 0x08) {
            if (len > 0) {
                --len;
                if (echo)
                    put("\b \b", 3);
            }
            continue;
        }
        if (static_cast<unsigned char>(ch) < 0x20)
            continue;
        if (len + 1 < size) {
            buf[len++] = ch;
            if (echo)
                put(&ch, 1);
        }
    }
    buf[len] = '\0';
    put("\r\n", 2);
    if (!ended) {
        OPENSSL_cleanse(buf, size);
        buf[0] = '\0';
    }
    return ended;
}

// Up to three prompts until an answer is not empty.
void ask(const char *label, char *buf, size_t size, bool echo)
{
    buf[0] = '\0';
    for (int i = 0; i < 3 && buf[0] == '\0'; ++i) {
        printf("\r\n%s: ", label);
        fflush(stdout);
        if (!read_terminal_line(buf, size, echo))
            break;
    }
}

// Three dots and no letter: the server is named by its address.
bool looks_like_address(const std::string &text)
{
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (isalpha(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

// closed: the failure was reported with its own status.
enum class auth_result { done, failed, closed, terminal_error };

auth_result authenticate(LIBSSH2_SESSION *s, const server_record &dst, const settings_record &settings,
                         kbdint_answer &answer, row_id scplog)
{
    char user[USER_NAME_WIDTH] = "";
    const bool typed_user = dst.ssh_user[0] == '\0';
    if (!typed_user)
        set_field(user, dst.ssh_user);
    else
        ask(_("Username"), user, sizeof user, true);
    if (user[0] == '\0') {
        show_error(_("No SSH user"));
        return auth_result::failed;
    }

    const char *methods = list_auth_methods(s, user);
    if (!methods) {
        // a server that lets the user in without any method
        if (libssh2_userauth_authenticated(s))
            return auth_result::done;
        fail_with_status(scplog, _("Supported authentication methods unavailable"));
        return auth_result::closed;
    }

    walk_voice voice;
    voice.tell = [](walk_step step) {
        switch (step) {
        case walk_step::key_files_refused:
            show_error(_("Authentication by SSH key failed"));
            break;
        case walk_step::no_key_method:
            show_error(_("Authentication by key not supported"));
            break;
        case walk_step::no_password_method:
            show_error(_("Authentication by password not supported"));
            break;
        case walk_step::no_password:
            show_error(_("No SSH password"));
            break;
        case walk_step::password_refused:
            show_error(_("Authentication by password failed"));
            break;
        case walk_step::keyboard_interactive_refused:
            show_error(_("Authentication by keyboard-interactive password failed"));
            break;
        }
    };
    voice.ask_password = [](char *buf, size_t size) {
        echo_off echo;
        if (!echo.start())
            return password_answer::terminal_error;
        ask(_("Password"), buf, size, false);
        if (!echo.restore())
            return password_answer::terminal_error;
        return password_answer::given;
    };
    voice.log = {"Authentication by SSH key failed", "Authentication by password failed",
                 "Authentication by password via challenge-repsone failed"};
    // the destination's own credentials, or the mapped account's; a typed
    // name gets only what the user types
    login_credentials credentials{dst.name,     user,           dst.ssh_key, dst.passphrase,
                                  dst.password, settings.sakep, typed_user};
    switch (walk_credentials(s, methods, credentials, answer, voice)) {
    case walk_result::done:
        return auth_result::done;
    case walk_result::terminal_error:
        return auth_result::terminal_error;
    case walk_result::failed:
        break;
    }
    return auth_result::failed;
}

// An entry of a listing names one thing inside its directory: never a
// path and nothing that could be read as one.
bool entry_name_acceptable(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A link is recreated only when it stays inside the copy: a relative
// target without a ".." component.
bool link_target_contained(std::string_view target)
{
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = target.find('/', start);
        if (target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// libssh2 1.10 misreads the answer to a link request: after the SFTP
// session's first request it reports a link that was made as failed. What
// is on the server decides.
bool link_points_to(LIBSSH2_SFTP *sftp, const char *path, const char *target)
{
    char now[LINK_TARGET_WIDTH];
    int n = libssh2_sftp_symlink_ex(sftp, path, static_cast<unsigned>(strlen(path)), now, sizeof now - 1,
                                    LIBSSH2_SFTP_READLINK);
    return n > 0 && static_cast<size_t>(n) == strlen(target) && memcmp(now, target, static_cast<size_t>(n)) == 0;
}

}  // namespace

std::string path_join(std::string_view dir, std::string_view name)
{
    std::string out(dir);
    if (!out.empty() && out.back() != '/')
        out += '/';
    out.append(name);
    return out;
}

std::string krcp_transfer_report(unsigned long long bytes)
{
    const char *label = _("Transferred");
    char text[256];
    if (bytes <= 1023ULL)
        snprintf(text, sizeof text, "\r\n\n\033[0m%s: %llu bytes\r\n", label, bytes);
    else if (bytes <= 1048575ULL)
        snprintf(text, sizeof text, "\r\n\n\033[0m%s: %.2f kB (%llu bytes)\r\n", label,
                 static_cast<double>(bytes) / 1024.0, bytes);
    else if (bytes <= 1073741823ULL)
        snprintf(text, sizeof text, "\r\n\n\033[0m%s: %.2f MB (%llu bytes)\r\n", label,
                 static_cast<double>(bytes) / 1048576.0, bytes);
    else
        snprintf(text, sizeof text, "\r\n\n\033[0m%s: %.2f GB (%llu bytes)\r\n", label,
                 static_cast<double>(bytes) / 1073741824.0, bytes);
    return text;
}

int64_t sftp_copy_file(LIBSSH2_SFTP *src, LIBSSH2_SFTP *dst, const char *src_path, const char *dst_path,
                       const LIBSSH2_SFTP_ATTRIBUTES &src_attrs, row_id scplog)
{
    unsigned long long listed = src_attrs.filesize;
    // the names come from the source server: text, never terminal commands
    const std::string shown_path = printable_text(src_path);
    printf("\r\n %s (%llu): ", shown_path.c_str(), listed);
    fflush(stdout);

    long mode = (src_attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? static_cast<long>(src_attrs.permissions & 07777)
                                                                   : 0644;
    sftp_handle_owner out(libssh2_sftp_open_ex(dst, dst_path, static_cast<unsigned>(strlen(dst_path)),
                                               LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, mode,
                                               LIBSSH2_SFTP_OPENFILE));
    if (!out) {
        update_scplog_status(scplog, _("FAILED: to create file on destination"));
        fputs("Unable to open destination file with SFTP\n", stderr);
        return -1;
    }
    sftp_handle_owner in(libssh2_sftp_open_ex(src, src_path, static_cast<unsigned>(strlen(src_path)), LIBSSH2_FXF_READ,
                                              0, LIBSSH2_SFTP_OPENFILE));
    if (!in) {
        update_scplog_status(scplog, _("FAILED: to open file on source"));
        fputs("Unable to open source file with SFTP\n", stderr);
        return -1;
    }

    std::vector<char> buf(FILE_CHUNK);
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = libssh2_sftp_read(in.get(), buf.data(), buf.size());
        if (n == 0)
            break;
        // A failed read or write leaves a partial file: never a copy.
        if (n < 0) {
            update_scplog_status(scplog, _("FAILED: to read file on source"));
            fprintf(stderr, "Unable to read source file with SFTP: %ld\n", static_cast<long>(n));
            return -1;
        }
        const char *p = buf.data();
        size_t rest = static_cast<size_t>(n);
        while (rest > 0) {
            ssize_t w = libssh2_sftp_write(out.get(), p, rest);
            if (w <= 0) {
                update_scplog_status(scplog, _("FAILED: to write file on destination"));
                fprintf(stderr, "Unable to write destination file with SFTP: %ld\n", static_cast<long>(w));
                return -1;
            }
            p += w;
            rest -= static_cast<size_t>(w);
        }
        total += static_cast<unsigned long long>(n);
        // a file listed empty that yields data counts as whole
        int percent = listed > 0 ? static_cast<int>(total * 100 / listed) : 100;
        printf("\r\033[K %s (%llu): %llu %d%%", shown_path.c_str(), listed, total, percent);
        fflush(stdout);
    }
    return static_cast<int64_t>(total);
}

uint64_t sftp_copy_symlink(LIBSSH2_SFTP *src, LIBSSH2_SFTP *dst, const char *src_path, const char *dst_path)
{
    char target[LINK_TARGET_WIDTH];
    int n = libssh2_sftp_symlink_ex(src, src_path, static_cast<unsigned>(strlen(src_path)), target,
                                    sizeof target - 1, LIBSSH2_SFTP_READLINK);
    if (n <= 0) {
        fprintf(stderr, "src symlink read failed (%d): %s\n", n, src_path);
        return 0;
    }
    target[n] = '\0';
    std::string link_target(target, static_cast<size_t>(n));
    if (!link_target_contained(link_target)) {
        fprintf(stderr, "Refused link (%s -> %s): its target leaves the copy\n", printable_text(src_path).c_str(),
                printable_text(link_target).c_str());
        return 0;
    }
    std::string link_path(dst_path);
    if (reversed_symlink_order)
        std::swap(link_path, link_target);
    int rc = libssh2_sftp_symlink_ex(dst, link_path.c_str(), static_cast<unsigned>(link_path.size()),
                                     link_target.data(), static_cast<unsigned>(link_target.size()),
                                     LIBSSH2_SFTP_SYMLINK);
    if (rc != 0 && !link_points_to(dst, dst_path, target)) {
        fprintf(stderr, "dst symlink create failed (%d, %lu): %s -> %s\n", rc, libssh2_sftp_last_error(dst), dst_path,
                target);
        return 0;
    }
    return static_cast<uint64_t>(n);
}

int64_t sftp_copy_dir(LIBSSH2_SFTP *src, LIBSSH2_SFTP *dst, const char *src_dir, const char *dst_dir,
                      const LIBSSH2_SFTP_ATTRIBUTES &src_attrs, row_id scplog, unsigned &errors)
{
    long mode = (src_attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? static_cast<long>(src_attrs.permissions & 07777)
                                                                   : 0755;
    int rc = libssh2_sftp_mkdir_ex(dst, dst_dir, static_cast<unsigned>(strlen(dst_dir)), mode);
    if (rc != 0) {
        update_scplog_status(scplog, _("FAILED: to create destination directory"));
        fprintf(stderr, "mkdir failed on destination: %d\n", rc);
        return -1;
    }
    sftp_handle_owner dir(
        libssh2_sftp_open_ex(src, src_dir, static_cast<unsigned>(strlen(src_dir)), 0, 0, LIBSSH2_SFTP_OPENDIR));
    if (!dir) {
        update_scplog_status(scplog, _("FAILED: to open source directory"));
        fprintf(stderr, "Could not open source directory: %s\n", src_dir);
        return -1;
    }

    int64_t total = 0;
    char name[ENTRY_NAME_WIDTH + 1];
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attrs = {};
        int n = libssh2_sftp_readdir_ex(dir.get(), name, ENTRY_NAME_WIDTH, nullptr, 0, &attrs);
        if (n < 0) {
            fprintf(stderr, "Could not list source directory (%d): %s\n", n, printable_text(src_dir).c_str());
            ++errors;
            break;
        }
        // The end of the listing has no attributes; an entry without a
        // name has them.
        if (n == 0 && attrs.flags == 0)
            break;
        std::string_view entry(name, static_cast<size_t>(n));
        if (entry == "." || entry == "..")
            continue;
        if (!entry_name_acceptable(entry)) {
            fprintf(stderr, "Refused entry name in %s: %s\n", printable_text(src_dir).c_str(),
                    printable_text(entry).c_str());
            ++errors;
            continue;
        }
        std::string from, to;
        try {
            from = path_join(src_dir, entry);
            to = path_join(dst_dir, entry);
        } catch (const std::bad_alloc &) {
            update_scplog_status(scplog, _("FAILED: to allocate memory"));
            fputs("Failed to allocate memory", stderr);
            return -1;
        }
        int64_t part = 0;
        bool failed = false;
        if (is_type(attrs, LIBSSH2_SFTP_S_IFDIR)) {
            part = sftp_copy_dir(src, dst, from.c_str(), to.c_str(), attrs, scplog, errors);
            failed = part < 0;
        } else if (is_type(attrs, LIBSSH2_SFTP_S_IFREG)) {
            part = sftp_copy_file(src, dst, from.c_str(), to.c_str(), attrs, scplog);
            failed = part < 0;
        } else if (is_type(attrs, LIBSSH2_SFTP_S_IFLNK)) {
            part = static_cast<int64_t>(sftp_copy_symlink(src, dst, from.c_str(), to.c_str()));
            failed = part == 0;
        } else {
            fprintf(stderr, "Not a regular file, link or directory: %s", printable_text(from).c_str());
        }
        if (failed)
            ++errors;
        else if (part > 0)
            total += part;
    }
    return total;
}

namespace {

struct krcp_request {
    std::string src_path;
    std::string server_text;
    std::string dst_path;
};

// The words after the command: source path and destination; the rest is
// ignored. Empty after the usage or the refusal was shown.
std::optional<krcp_request> parse_request(const char *line)
{
    std::vector<std::string> words;
    std::string copy(line);
    char *save = nullptr;
    for (char *w = strtok_r(copy.data(), " ", &save); w && words.size() < 3; w = strtok_r(nullptr, " ", &save))
        words.emplace_back(w);
    if (words.size() < 3) {
        show_error(usage_text());
        return std::nullopt;
    }
    // A cut path would name another file: refused, never shortened.
    if (words[1].size() > MAX_PATH_TEXT) {
        show_error(_("Source path too long"));
        return std::nullopt;
    }
    std::string destination = words[2].substr(0, MAX_DESTINATION_TEXT);
    size_t colon = destination.find(':');
    if (colon == std::string::npos || colon == 0) {
        show_error(usage_text());
        return std::nullopt;
    }
    krcp_request request{words[1], destination.substr(0, colon), destination.substr(colon + 1)};
    if (request.server_text.size() > MAX_SERVER_NAME) {
        show_error(_("Server name too long"));
        return std::nullopt;
    }
    if (request.dst_path.size() > MAX_PATH_TEXT) {
        show_error(_("Destination path too long"));
        return std::nullopt;
    }
    return request;
}

// The destination's row, by address or name. false after the refusal was
// shown.
bool find_destination(const std::string &server_text, const server_record &source_server, server_record &dst)
{
    if (looks_like_address(server_text)) {
        if (find_server_by_ip(dst, server_text.c_str()) != 1) {
            show_error(_("Could not locate server with IP"));
            return false;
        }
    } else if (find_server_by_name(dst, server_text.c_str()) != 1) {
        show_error(_("Could not locate server with name"));
        return false;
    }
    if (dst.id == source_server.id) {
        show_error(_("Source and destination cannot be same server"));
        return false;
    }
    if (dst.enable_ssh != 'Y') {
        show_error(_("Direct SSH not available for the destination server"));
        return false;
    }
    return true;
}

// Connects, checks the host key and logs in to the destination. false
// after the failure was shown and kept as the copy's status; the link is
// closed then.
bool open_destination(destination_link &link, const server_record &dst, const settings_record &settings,
                      row_id scplog)
{
    int fd = -1;
    switch (tcp_connect(&fd, server_connect_host(dst, settings), dst.ssh_port, settings.timeout, true)) {
    case 0:
        break;
    case -1:
        fail_with_status(scplog, _("FAILED: Cannot find host"));
        return false;
    case -3:
        fail_with_status(scplog, _("FAILED: Connection interrupted by user"));
        return false;
    case -5:
        fail_with_status(scplog, _("FAILED: An error occurred while connecting"));
        return false;
    default:
        fail_with_status(scplog, _("FAILED: Could not connect"));
        return false;
    }
    link.sock.reset(fd);

    link.session.adopt(libssh2_session_init_ex(nullptr, nullptr, nullptr, &link.answer));
    LIBSSH2_SESSION *s = link.session.get();
    if (!s) {
        fail_with_status(scplog, _("FAILED: Error initializing SSH session"));
        return false;
    }
    libssh2_session_set_timeout(s, settings.timeout > 0 ? static_cast<long>(settings.timeout) * 1000 : 0);
    libssh2_session_set_blocking(s, 1);
    if (libssh2_session_handshake(s, link.sock.get()) != 0) {
        fprintf(stderr, "Failure establishing SSH session: %s\n", ssh_last_error(s));
        fail_with_status(scplog, _("FAILED: to establish SSH session"));
        link.drop();
        return false;
    }

    char hex[41] = "";
    if (check_host_fingerprint(s, dst, hex) != 0) {
        fprintf(stderr, "Fingerprint changed: %s -> %s\n", printable_text(dst.fingerprint).c_str(), hex);
        fail_with_status(scplog, _("FAILED: REMOTE HOST IDENTIFICATION HAS CHANGED!"));
        link.close("Fingerprint changed");
        return false;
    }

    switch (authenticate(s, dst, settings, link.answer, scplog)) {
    case auth_result::done:
        break;
    case auth_result::failed:
        fail_with_status(scplog, _("FAILED: Auth failed"));
        [[fallthrough]];
    case auth_result::closed:
    case auth_result::terminal_error:
        link.close("Auth failed");
        return false;
    }

    const char *banner = libssh2_session_banner_get(s);
    reversed_symlink_order = banner && strstr(banner, "OpenSSH") != nullptr;
    return true;
}

// Where the copy goes: the path itself when it is free, or the source's
// name inside it when it is a directory. A refusal is kept as the copy's
// status and gives what the destination is told on closing.
const char *choose_target(LIBSSH2_SFTP *dst_sftp, const krcp_request &request, row_id scplog, std::string &target)
{
    target = request.dst_path;
    bool exists = false;
    LIBSSH2_SFTP_ATTRIBUTES dst_attrs = {};
    if (libssh2_sftp_stat_ex(dst_sftp, target.c_str(), static_cast<unsigned>(target.size()), LIBSSH2_SFTP_LSTAT,
                             &dst_attrs) == 0) {
        if (!is_type(dst_attrs, LIBSSH2_SFTP_S_IFDIR)) {
            exists = true;
        } else {
            const std::string &src_path = request.src_path;
            size_t slash = src_path.rfind('/');
            std::string last = slash == std::string::npos ? src_path : src_path.substr(slash + 1);
            if (last.empty()) {
                exists = true;
            } else {
                target = path_join(target, last);
                if (target.size() > MAX_JOINED_PATH) {
                    fail_with_status(scplog, _("Destination path too long"));
                    return "Destination path too long";
                }
                LIBSSH2_SFTP_ATTRIBUTES inner = {};
                exists = libssh2_sftp_stat_ex(dst_sftp, target.c_str(), static_cast<unsigned>(target.size()),
                                              LIBSSH2_SFTP_LSTAT, &inner) == 0;
            }
        }
    }
    if (exists) {
        fail_with_status(scplog, _("FAILED: Destination path exists"));
        return "Destination path exists";
    }
    return nullptr;
}

// The byte count on the terminal and the copy's row, and its final status.
void record_result(row_id scplog, unsigned long long bytes, unsigned errors)
{
    std::string report = krcp_transfer_report(bytes);
    fputs(report.c_str(), stdout);
    fflush(stdout);
    update_scplog_bytes(scplog, static_cast<unsigned long>(bytes));
    if (errors > 0) {
        // what failed inside the tree was logged; the count tells the user
        char status[128];
        snprintf(status, sizeof status, _("Completed with errors: %u"), errors);
        fail_with_status(scplog, status);
    } else {
        update_scplog_status(scplog, _("Completed"));
    }
}

// The source path, a directory tree or a file, copied to the target. What
// the destination is told on closing.
const char *copy_source(LIBSSH2_SFTP *src_sftp, LIBSSH2_SFTP *dst_sftp, const std::string &src_path,
                        const std::string &target, row_id scplog)
{
    LIBSSH2_SFTP_ATTRIBUTES src_attrs = {};
    if (libssh2_sftp_stat_ex(src_sftp, src_path.c_str(), static_cast<unsigned>(src_path.size()), LIBSSH2_SFTP_LSTAT,
                             &src_attrs) != 0) {
        update_scplog_status(scplog, _("FAILED: to stat source path"));
        return "Unable to stat source path";
    }

    int64_t copied;
    unsigned errors = 0;
    unsigned long type = (src_attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? src_attrs.permissions : 0;
    if ((type & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR) {
        copied = sftp_copy_dir(src_sftp, dst_sftp, src_path.c_str(), target.c_str(), src_attrs, scplog, errors);
        if (copied < 0) {
            fail_with_status(scplog, _("FAILED: to copy dir"));
            return "Failed to copy dir";
        }
    } else if ((type & 0xD000) == 0x8000) {
        // a regular file, or a link named as the source: what it points to
        copied = sftp_copy_file(src_sftp, dst_sftp, src_path.c_str(), target.c_str(), src_attrs, scplog);
        if (copied < 0) {
            fail_with_status(scplog, _("FAILED: to copy file"));
            return "Failed to copy file";
        }
    } else {
        fprintf(stderr, "Not a regular file or directory: %s", src_path.c_str());
        fail_with_status(scplog, _("FAILED: not a regular file or dir"));
        return "Not a regular file, link or dir";
    }
    record_result(scplog, static_cast<unsigned long long>(copied), errors);
    return "Completed";
}

// Both SFTP sessions, the target and the copy. What the destination is
// told on closing; the SFTP sessions end before it closes.
const char *transfer(LIBSSH2_SESSION *source, LIBSSH2_SESSION *destination, const krcp_request &request,
                     row_id scplog)
{
    sftp_owner dst_sftp(libssh2_sftp_init(destination));
    if (!dst_sftp) {
        fprintf(stderr, "SFTP init (dst) failed: %s\n", ssh_last_error(destination));
        fail_with_status(scplog, _("FAILED: to init destination SFTP session"));
        return "Unable to init SFTP session";
    }
    std::string target;
    if (const char *refused = choose_target(dst_sftp.get(), request, scplog, target))
        return refused;

    sftp_owner src_sftp(libssh2_sftp_init(source));
    if (!src_sftp) {
        fprintf(stderr, "SFTP init (src) failed: %s\n", ssh_last_error(source));
        fail_with_status(scplog, _("FAILED: to init source SFTP session"));
        return "Unable to init SFTP session";
    }
    return copy_source(src_sftp.get(), dst_sftp.get(), request.src_path, target, scplog);
}

}  // namespace

int run_krcp_command(const char *line, LIBSSH2_SESSION *source, const server_record &source_server,
                     const user_record &user, const settings_record &settings, row_id gwactivity_id)
{
    if (!line)
        return 0;
    if (strcmp(line, "krcp") == 0) {
        show_error(usage_text());
        return 1;
    }
    if (strncmp(line, "krcp ", 5) != 0)
        return 0;
    if (source_server.enable_ssh != 'Y') {
        show_error(_("Direct SSH not available for the source server"));
        return 1;
    }
    std::optional<krcp_request> request = parse_request(line);
    if (!request)
        return 1;
    auto dst = new_server_record();
    if (!find_destination(request->server_text, source_server, *dst))
        return 1;
    // The destination is logged in to as any other road to a server would:
    // with the user's SSH-user mapping and its refusals, never simply as
    // the server's stored user.
    gate_result gate = prepare_server_session(*dst, dst->id);
    if (gate != gate_result::open) {
        show_error(gate_refusal_text(gate));
        return 1;
    }

    row_id scplog = insert_scplog(gwactivity_id, user.id, source_server.id, dst->id, request->src_path.c_str(),
                                  request->dst_path.c_str(), 0);
    destination_link link;
    if (open_destination(link, *dst, settings, scplog))
        link.close(transfer(source, link.session.get(), *request, scplog));
    return 1;
}
