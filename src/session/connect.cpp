// The session engine up to authentication: checks, the activity row, the
// TCP connection, the SSH handshake, the host key (trusted on first use)
// and the authentication methods in their order.
#include "session/engine.h"

#include "common/i18n.h"
#include "common/screen_text.h"
#include "common/term.h"
#include "common/text.h"
#include "common/wait.h"
#include "db/db.h"
#include "db/replication.h"
#include "db/ssh_users.h"
#include "login/account_checks.h"
#include "session/banner.h"
#include "session/credential_walk.h"
#include "session/terminal_echo.h"
#include "session/user_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// The call's std::string members cannot be built from a null pointer, so absent C strings become
// empty.
const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

// Disarms the Ctrl-C handler on every way out of the connect window.
class interrupt_window {
public:
    // Installs the Ctrl-C handler and remembers doing so, so disarm knows there is something to
    // undo.
    void arm()
    {
        arm_interrupt();
        armed_ = true;
    }
    // Only an armed window resets the interrupt flag and makes SIGINT ignored; disarming twice
    // does nothing more.
    void disarm()
    {
        if (armed_)
            disarm_interrupt();
        armed_ = false;
    }
    // Every return from run_server_session passes here, so the handler never outlives the connect
    // window.
    ~interrupt_window() { disarm(); }

private:
    bool armed_ = false;
};

// A parallel run must not wait for ever on a target that takes the
// connection and never speaks: without a session time-out its connect and
// the library's waits get this one (seconds).
constexpr int PARALLEL_TIMEOUT_FLOOR = 30;

// A positive session time-out is kept as configured, and an interactive call (empty run_id) keeps
// even 0; a parallel run with 0 gets 30 seconds.
int connect_timeout(const session_call &call)
{
    if (call.settings.timeout > 0 || call.run_id.empty())
        return call.settings.timeout;
    return PARALLEL_TIMEOUT_FLOOR;
}

enum class typed_line { given, too_long, ended };

// One line from standard input into buf, without its line end (nor what
// follows a CR on it). The client chooses the terminal's modes: without
// canonical mode a line has no limit, so what does not fit is read and
// dropped up to the line end as it comes, never kept. `ended` at the end
// of input or on a hang-up.
typed_line read_typed_line(char *buf, size_t size)
{
    // Traces: with size 4, abcdef gives abc and too_long; ab, a CR, then cd gives ab with the rest
    // dropped, and given.
    size_t len = 0;
    bool over = false, after_cr = false, any = false;
    int c;
    // stdin is locked once for the whole line so the unlocked reads are allowed.
    flockfile(stdin);
    while ((c = getc_unlocked(stdin)) != EOF && c != '\n') {
        any = true;
        if (c == '\r')
            after_cr = true;
        else if (after_cr)
            continue;
        else if (len + 1 < size)
            buf[len++] = static_cast<char>(c);
        else
            over = true;
    }
    funlockfile(stdin);
    buf[len] = '\0';
    if (c == EOF) {
        // The end-of-input flag is cleared so a later prompt can read again; input that ended
        // after some characters still counts as a line unless a hang-up is pending.
        clearerr(stdin);
        if (!any || hangup_pending())
            return typed_line::ended;
    }
    return over ? typed_line::too_long : typed_line::given;
}

void say_too_long(const char *text)
{
    // Red text with no line end after it; the next prompt starts its own line.
    printf("\r\n\033[0;31m%s\033[0m", text);
    fflush(stdout);
}

void make_stamp(char *out, size_t size)
{
    // The line end of ctime_r is removed and blanks become underscores, giving a token for file
    // names; if ctime_r fails the stamp is empty.
    time_t now = time(nullptr);
    char buf[64] = "";
    if (!ctime_r(&now, buf))
        buf[0] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    squeeze_replace_char(buf, ' ', '_', true);
    safe_strncpy(out, buf, size);
}

// Failure before anything is connected: only the banner.
int refuse(session_call &call, const char *title, const char *message)
{
    // Writes no status and closes nothing; the call's result is 1.
    print_server_banner(title, call.note.c_str(), message, 1);
    return 1;
}

enum class cleanup { none, socket, session, auth };

// The failure pattern of the connected phases.
int fail(session_call &call, const char *message, const char *status, cleanup how)
{
    // The banner is optional because some callers have already shown their own message.
    if (message)
        session_banner(call, message);
    {
        closing_writes closing;
        set_session_status(call, status);
    }
    // How much is torn down follows the phase reached: auth ends the SSH connection with an
    // authentication-failed reason, session ends it without one, socket only closes the socket,
    // none has nothing open.
    switch (how) {
    case cleanup::auth:
        end_ssh_connection(call.session, call.sock, "Auth failed");
        break;
    case cleanup::session:
        end_ssh_connection(call.session, call.sock, nullptr);
        break;
    case cleanup::socket:
        call.sock.reset();
        break;
    case cleanup::none:
        break;
    }
    // A copy's local file is closed on every failure path.
    call.local_file.reset();
    return 1;
}

// Ends a call whose terminal mode could not be changed around a password
// prompt: released like an authentication failure, no banner, row as it is.
int fail_terminal(session_call &call)
{
    end_ssh_connection(call.session, call.sock, "Auth failed");
    call.local_file.reset();
    return 1;
}

const char *last_error(session_call &call)
{
    // Without a session there is no library error to report.
    return call.session ? ssh_last_error(call.session.get()) : "";
}

void log_call_auth_failure(session_call &call, const char *what)
{
    log_auth_failure(what, call.conn->name, call.user_name, call.session.get());
}

const char *connect_host(const session_call &call)
{
    return server_connect_host(*call.conn, call.settings);
}

bool enters_container(const server_record &s)
{
    // A record enters a container only with enable_ssh 'H', a positive host ID and a non-empty
    // machine ID; otherwise it is connected to directly.
    return s.enable_ssh == 'H' && s.host_id > 0 && s.machine_id[0] != '\0';
}

// The switch user and the container ID are typed into the target's shell:
// a value that is not a plain name is a command line, and the record is
// refused like one that cannot be loaded. Only a value the session will
// type is looked at.
int refuse_unplain_value(session_call &call, const server_record &holder, const char *field)
{
    // The name is made printable before logging; the banner names the server that was asked for,
    // not the host node.
    fprintf(stderr, "Server %s: %s is not a plain name, refused\n", printable_text(holder.name).c_str(), field);
    return refuse(call, call.server.name, _("Could not load server details"));
}

// Phase 3: the target, the activity row and the local file of a copy.
int prepare_target(session_call &call, interrupt_window &window)
{
    const server_record &s = call.server;
    if (call.mode == 'S') {
        if (enters_container(s) && !plain_name(s.machine_id))
            return refuse_unplain_value(call, s, "machineid");
        // Only an interactive shell lets Ctrl-C interrupt the connect; a call with a command
        // leaves SIGINT as it was.
        if (!call.has_command)
            window.arm();
        // For a container the TCP connection, user and keys come from the host node: conn is
        // repointed to it while call.server still describes the container. The host node is loaded
        // afresh and must itself have enable_ssh 'Y'.
        if (enters_container(s)) {
            set_field(call.container, s.machine_id);
            call.host_node = std::make_unique<server_record>();
            *call.host_node = server_record{};
            call.host_node->id = s.host_id;
            if (load_server_details(*call.host_node, 'C', call.settings) != 0)
                return refuse(call, s.name, _("Could not load HostNode details"));
            if (call.host_node->enable_ssh != 'Y')
                return refuse(call, s.name, _("SSH not enabled on Host Node"));
            call.conn = call.host_node.get();
            call.via_host_node = true;
        }
        // the switch user of the record connected with, when the dialogue
        // types it
        if (const char *user = typed_switch_user(call); user && !plain_name(user))
            return refuse_unplain_value(call, *call.conn, "switch_user");
        // db_mutex serializes the activity insert with other sessions of a parallel run; the row
        // names the record actually connected to.
        std::lock_guard<std::mutex> lock(db_mutex);
        call.serveractivity_id = insert_serveractivity(call.gwactivity_id, call.user.id, call.conn->id, "SHELL");
        return 0;
    }
    if (call.mode == 'C' || call.mode == 'D') {
        int fd;
        // For an upload the command holds the local source path.
        if (call.mode == 'C') {
            call.local_path = call.command;
            // only a regular file has a size to announce to the server
            fd = open_upload_source(call.local_path.c_str(), &call.local_stat);
        } else {
            char dest[256];
            // The destination is second_path, an underscore, the server's name as a log component,
            // a tilde and the stamp, cut to 255 bytes.
            snprintf(dest, sizeof dest, "%s_%s~%s", call.second_path.c_str(),
                     log_name_component(s.name).c_str(), call.stamp);
            // A new file only: never through a link, never over another
            // file. Two servers of one name copied in the same second
            // share the name; the later file gets a numeric suffix.
            fd = open_unused_name(
                dest,
                [](const char *name) { return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); },
                &call.local_path);
        }
        // fdopen takes over fd only on success, so after a failed fdopen the descriptor is closed
        // here.
        if (fd >= 0)
            call.local_file.reset(fdopen(fd, call.mode == 'C' ? "rb" : "wb"));
        if (!call.local_file) {
            if (fd >= 0)
                close(fd);
            return refuse(call, s.name, _("Error opening local file"));
        }
        std::lock_guard<std::mutex> lock(db_mutex);
        call.serveractivity_id = insert_serveractivity(call.gwactivity_id, call.user.id, call.conn->id, "SCP");
    }
    // Any other mode gets no activity row and no local file.
    return 0;
}

// Phase 7: the user name. false when there is none.
bool choose_user_name(session_call &call)
{
    // The record's SSH user wins over anything typed, and a parallel run, with no one to ask,
    // fails without prompting.
    if (call.conn->ssh_user[0] != '\0') {
        set_field(call.user_name, call.conn->ssh_user);
        return true;
    }
    if (!call.run_id.empty()) {
        session_banner(call, _("No SSH user"));
        return false;
    }
    // Three prompts at most: an empty or too-long answer uses one up, and the end of input stops
    // at once.
    for (int i = 0; i < 3; ++i) {
        printf("\r\n%s: ", _("Username"));
        fflush(stdout);
        // the whole line is taken: what does not fit must not be left for
        // the password prompt
        char name[sizeof call.user_name];
        const typed_line read = read_typed_line(name, sizeof name);
        if (read == typed_line::ended)
            break;
        if (read == typed_line::too_long) {
            say_too_long(_("Username too long"));
            continue;
        }
        if (name[0] != '\0') {
            set_field(call.user_name, name);
            // user_typed is passed on to the credential walk with the name.
            call.user_typed = true;
            return true;
        }
    }
    printf("\r\n\n\033[0;31m%s\033[0m\r\n\n", _("No SSH user"));
    fflush(stdout);
    return false;
}

walk_result authenticate_otp(session_call &call, const char *methods)
{
    LIBSSH2_SESSION *s = call.session.get();
    // Keyboard-interactive is preferred; its prompts are shown and answered by kbdint_prompt_cb,
    // and a refusal there ends the walk without trying password.
    if (auth_method_offered(methods, "keyboard-interactive")) {
        if (libssh2_userauth_keyboard_interactive_ex(s, call.user_name, strlen(call.user_name), kbdint_prompt_cb) ==
            0)
            return walk_result::done;
        log_call_auth_failure(call, "Authentication with OTP via challenge-repsone failed");
        session_banner(call, _("Authentication by OTP failed"));
        return walk_result::failed;
    }
    if (auth_method_offered(methods, "password")) {
        printf("\r\n%s: ", _("Password"));
        fflush(stdout);
        echo_off echo;
        // A failure to turn echo off or back on returns terminal_error, which the caller ends
        // through fail_terminal.
        if (!echo.start())
            return walk_result::terminal_error;
        const typed_line read = read_typed_line(call.typed_password, sizeof call.typed_password);
        if (!echo.restore())
            return walk_result::terminal_error;
        if (read == typed_line::too_long) {
            // never sent cut
            OPENSSL_cleanse(call.typed_password, sizeof call.typed_password);
            session_banner(call, _("Password too long"));
            return walk_result::failed;
        }
        // An empty password is refused locally, never sent.
        if (call.typed_password[0] == '\0') {
            session_banner(call, _("Empty password (OTP)"));
            return walk_result::failed;
        }
        int rc = libssh2_userauth_password_ex(s, call.user_name, strlen(call.user_name), call.typed_password,
                                              strlen(call.typed_password), nullptr);
        // The typed password is cleansed as soon as the library has used it, on success and
        // failure alike.
        OPENSSL_cleanse(call.typed_password, sizeof call.typed_password);
        if (rc == 0)
            return walk_result::done;
        session_banner(call, _("Authentication by password failed (OTP)"));
        log_call_auth_failure(call, "Authentication by OTP failed");
        return walk_result::failed;
    }
    session_banner(call, _("OTP enabled, but interactive and password authentication not supported by server"));
    return walk_result::failed;
}

walk_result authenticate_keys_and_password(session_call &call, const char *methods)
{
    const server_record &r = *call.conn;
    walk_voice voice;
    // Steps about keys only extend call.note, so they appear under the title of a later banner;
    // password steps print a banner at once.
    voice.tell = [&call](walk_step step) {
        switch (step) {
        case walk_step::key_files_refused:
            call.note += _("Authentication by SSH key failed.");
            break;
        case walk_step::no_key_method:
            call.note += _("Authentication by key not supported!");
            break;
        case walk_step::no_password_method:
            session_banner(call, _("Authentication by password not supported"));
            break;
        case walk_step::no_password:
            session_banner(call, _("No SSH password"));
            break;
        case walk_step::password_refused:
            session_banner(call, _("Authentication by password failed"));
            break;
        case walk_step::keyboard_interactive_refused:
            session_banner(call, _("Authentication by keyboard-interactive password failed"));
            break;
        }
    };
    // a parallel run never asks
    if (call.run_id.empty()) {
        voice.ask_password = [](char *buf, size_t size) {
            echo_off echo;
            if (!echo.start())
                return password_answer::terminal_error;
            // Up to three prompts while the buffer is still empty; a too-long answer is cleansed,
            // so the loop asks again.
            for (int i = 0; i < 3 && buf[0] == '\0'; ++i) {
                printf("\r\n%s: ", _("Password"));
                fflush(stdout);
                const typed_line read = read_typed_line(buf, size);
                if (read == typed_line::ended)
                    break;
                if (read == typed_line::too_long) {
                    // never sent cut
                    OPENSSL_cleanse(buf, size);
                    say_too_long(_("Password too long"));
                }
            }
            if (!echo.restore())
                return password_answer::terminal_error;
            // given is returned even if all three prompts stayed empty; only a terminal failure
            // differs.
            return password_answer::given;
        };
    }
    voice.log = {"Authentication by SSH key file failed", "Authentication by password failed",
                 "Authentication by password via challenge-repsone failed"};
    // Key, passphrase and password come from conn, so a container is authenticated with the host
    // node's credentials.
    login_credentials credentials{r.name,     call.user_name,        r.ssh_key,      r.passphrase,
                                  r.password, call.settings.sakep, call.user_typed};
    return walk_credentials(call.session.get(), methods, credentials, call.abstract.kbdint, voice);
}

// Phases 4 to 8. 0 when authenticated, else the call's result.
int connect_and_authenticate(session_call &call, interrupt_window &window)
{
    int fd = -1;
    // The same time-out bounds the TCP connect and, below, every libssh2 wait.
    const int timeout = connect_timeout(call);
    int rc = tcp_connect(&fd, connect_host(call), call.conn->ssh_port, timeout, true);
    // once connected, Ctrl-C no longer interrupts an interactive login
    window.disarm();
    // Each listed code is a failure before the socket is kept, so nothing is closed.
    switch (rc) {
    case -1:
        return fail(call, _("Cannot find host"), _("FAILED: Cannot find host"), cleanup::none);
    case -2:
        return fail(call, _("Could not connect"), _("FAILED: Could not connect"), cleanup::none);
    case -3:
        return fail(call, _("Connection interrupted by user"), _("FAILED: Connection interrupted by user"),
                    cleanup::none);
    case -5:
        return fail(call, _("An error occurred while connecting"), _("FAILED: An error occurred while connecting"),
                    cleanup::none);
    default:
        break;
    }
    // From here the socket belongs to call.sock and is closed by fail's cleanup or by the later
    // phases.
    call.sock.reset(fd);

    // call.abstract becomes the session's abstract pointer, the one the keyboard-interactive
    // callbacks receive.
    call.session.adopt(libssh2_session_init_ex(nullptr, nullptr, nullptr, &call.abstract));
    if (!call.session) {
        const char *text = _("FAILED: Error initializing SSH session");
        return fail(call, text, text, cleanup::socket);
    }
    // Seconds to milliseconds: 30 gives 30000; 0 leaves libssh2 waiting without a time-out.
    long timeout_ms = timeout > 0 ? static_cast<long>(timeout) * 1000 : 0;
    libssh2_session_set_timeout(call.session.get(), timeout_ms);
    if (libssh2_session_handshake(call.session.get(), call.sock.get()) != 0) {
        fprintf(stderr, "Failure establishing SSH session: %s\n", last_error(call));
        return fail(call, _("Failed to establish SSH session"), _("FAILED: to establish SSH session"),
                    cleanup::session);
    }

    char hex[41] = "";
    // A first connection stores the key's hash and continues; a known server whose hash differs is
    // refused before any credentials are sent.
    if (check_host_fingerprint(call.session.get(), *call.conn, hex) != 0) {
        fprintf(stderr, "Fingerprint changed: %s -> %s\n", printable_text(call.conn->fingerprint).c_str(), hex);
        return fail(call, _("ALERT: REMOTE HOST IDENTIFICATION HAS CHANGED! Contact Administrator."),
                    _("FAILED: REMOTE HOST IDENTIFICATION HAS CHANGED!"), cleanup::session);
    }

    // A missing user name still ends with the Auth failed status and an authentication-failed
    // disconnect.
    if (!choose_user_name(call))
        return fail(call, nullptr, _("FAILED: Auth failed"), cleanup::auth);

    const char *methods = list_auth_methods(call.session.get(), call.user_name);
    if (!methods) {
        // a server that lets the user in without any method
        if (libssh2_userauth_authenticated(call.session.get()))
            return 0;
        session_banner(call, _("Supported authentication methods unavailable"));
        return fail(call, nullptr, _("FAILED: Auth failed"), cleanup::auth);
    }

    // keep_password 'O' sends the server down the one-time-password path, which never tries keys
    // or stored passwords.
    walk_result result = call.conn->keep_password == 'O' ? authenticate_otp(call, methods)
                                                          : authenticate_keys_and_password(call, methods);
    if (result == walk_result::terminal_error)
        return fail_terminal(call);
    if (result == walk_result::failed)
        return fail(call, nullptr, _("FAILED: Auth failed"), cleanup::auth);
    return 0;
}

}  // namespace

session_call::session_call(const char *terminal_type_, const char *login_name_, const user_record &user_,
                           row_id gwactivity_id_, const preferences_record &prefs_, const settings_record &settings_,
                           const server_record &server_, const char *command_, char mode_, const char *second_path_,
                           const char *run_id_, const key_material &keys_, int virtual_flag_)
    : terminal_type(text_or_empty(terminal_type_)),
      login_name(text_or_empty(login_name_)),
      user(user_),
      gwactivity_id(gwactivity_id_),
      prefs(prefs_),
      settings(settings_),
      server(server_),
      command(text_or_empty(command_)),
      mode(mode_),
      second_path(text_or_empty(second_path_)),
      run_id(text_or_empty(run_id_)),
      keys(keys_),
      virtual_flag(virtual_flag_)
{
    // conn starts at the record asked for; prepare_target repoints it to the host node for a
    // container.
    conn = &server;
}

session_call::~session_call()
{
    // The secret buffers are wiped whichever way the call ends.
    OPENSSL_cleanse(typed_password, sizeof typed_password);
    OPENSSL_cleanse(log_key, sizeof log_key);
}

int init_ssh_library()
{
    return libssh2_init(0);
}

int needs_privilege_escalation(const server_record &server)
{
    // A nonzero ssh_user_mode never escalates; switch_sudo other than 'N' always does; otherwise a
    // switch user with a password that is neither empty nor the marker_error value is needed.
    if (server.ssh_user_mode != 0)
        return 0;
    if (server.switch_sudo != 'N')
        return 1;
    return server.switch_user[0] != '\0' && server.switch_password[0] != '\0' &&
                   strcmp(server.switch_password, marker_error()) != 0
               ? 1
               : 0;
}

void save_server_fingerprint(const server_record &server, const char *hex)
{
    // The connection is scoped so it is closed before the statement is replicated; a failed update
    // ends the process.
    std::string stmt;
    {
        db_conn conn;
        db_connect(conn, false);
        stmt = db_stmt(conn, "UPDATE `%Pservers` SET `fingerprint`='%s' WHERE `id`='%d'", {hex, server.id});
        if (db_query(conn, stmt) != 0)
            fatal_exit(1, nullptr);
    }
    replicate_statement(stmt.c_str());
}

const char *server_connect_host(const server_record &server, const settings_record &settings)
{
    // Precedence: tunnel host, then the server's name when DNS is on for it ('Y') or inherited
    // ('S') from a site setting of 'Y', else the IP address.
    if (server.tunnel_host[0] != '\0')
        return server.tunnel_host;
    if (server.use_dns == 'Y' || (server.use_dns == 'S' && settings.use_dns == 'Y'))
        return server.name;
    return server.ip_address;
}

const char *ssh_last_error(LIBSSH2_SESSION *session)
{
    char *msg = nullptr;
    libssh2_session_last_error(session, &msg, nullptr, 0);
    // Never null, so it can be passed straight to printf.
    return msg ? msg : "";
}

void log_auth_failure(const char *what, const char *server_name, const char *user, LIBSSH2_SESSION *session,
                      bool with_code)
{
    char *text = nullptr;
    // Without a session the code is 0 and the text empty.
    int code = session ? libssh2_session_last_error(session, &text, nullptr, 0) : 0;
    const std::string server = printable_text(server_name);
    const std::string account = printable_text(user);
    if (with_code)
        fprintf(stderr, "%s (%s, %s, %d): %s\n", what, server.c_str(), account.c_str(), code, text ? text : "");
    else
        fprintf(stderr, "%s (%s, %s): %s\n", what, server.c_str(), account.c_str(), text ? text : "");
}

bool auth_method_offered(const char *methods, const char *method)
{
    // A plain substring test on the comma-separated list: publickey,password offers password. A
    // null list offers nothing.
    return methods && strstr(methods, method) != nullptr;
}

int check_host_fingerprint(LIBSSH2_SESSION *session, const server_record &server, char (&hex)[41])
{
    // The 20-byte SHA-1 hash becomes 40 hex digits; hex stays empty when the library has no hash.
    hex[0] = '\0';
    const char *hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA1);
    if (hash)
        hex_encode(reinterpret_cast<const unsigned char *>(hash), hex, 20);
    // An empty stored fingerprint means trust on first use: the current hash is saved and
    // accepted.
    if (server.fingerprint[0] == '\0') {
        save_server_fingerprint(server, hex);
        return 0;
    }
    // Only the first 40 characters are compared; with no hash a stored fingerprint never matches.
    return hash && strncmp(server.fingerprint, hex, 40) == 0 ? 0 : -1;
}

void arm_interrupt()
{
    set_flag_handler(SIGINT, on_interrupt);
}

void disarm_interrupt()
{
    // A pending interrupt is forgotten, then Ctrl-C is ignored rather than set back to its
    // default.
    interrupted = 'N';
    signal(SIGINT, SIG_IGN);
}

void kbdint_password_cb(const char *, int, const char *, int, int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
                        LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract)
{
    // Answers only a single prompt, with the password from the kbdint_answer behind the session's
    // abstract pointer; any other prompt count leaves the responses unset.
    if (num_prompts != 1 || !abstract || !*abstract)
        return;
    const kbdint_answer *answer = static_cast<const kbdint_answer *>(*abstract);
    const char *pw = answer->password ? answer->password : "";
    size_t len = strlen(pw);
    // The response is a fresh allocation because libssh2 frees the response text itself.
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy)
        return;
    memcpy(copy, pw, len + 1);
    responses[0].text = copy;
    responses[0].length = static_cast<unsigned>(len);
}

void kbdint_prompt_cb(const char *, int, const char *, int, int num_prompts,
                      const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts, LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses,
                      void **)
{
    for (int i = 0; i < num_prompts; ++i) {
        // the server's text: shown, never obeyed by the terminal
        std::string shown = printable_lines(std::string_view(prompts[i].text, prompts[i].length));
        fwrite(shown.data(), 1, shown.size(), stdout);
        fflush(stdout);
        // Keys typed ahead are discarded so they cannot become the answer.
        drain_stdin();
        echo_off echo;
        // Echo is turned off only for a prompt the server marks as hidden.
        if (!prompts[i].echo)
            echo.start();
        char answer[258];
        ssize_t n = read_when_ready(0, answer, 257);
        if (!prompts[i].echo) {
            echo.restore();
        }
        // Trailing CR and LF are stripped: 123456 followed by CR LF is answered with length 6; a
        // failed read answers with an empty text.
        size_t len = n > 0 ? static_cast<size_t>(n) : 0;
        while (len > 0 && (answer[len - 1] == '\r' || answer[len - 1] == '\n'))
            --len;
        char *copy = static_cast<char *>(malloc(len + 1));
        if (copy) {
            memcpy(copy, answer, len);
            copy[len] = '\0';
            responses[i].text = copy;
            responses[i].length = static_cast<unsigned>(len);
        }
        // The stack copy is wiped once the heap copy holds the answer, or failed to allocate.
        OPENSSL_cleanse(answer, sizeof answer);
    }
}

void session_banner(session_call &call, const char *message)
{
    // Banners carry conn's name, which is the host node's for a container, with the collected note
    // as first line.
    print_server_banner(call.conn->name, call.note.c_str(), message, 1);
}

void set_session_status(session_call &call, const char *status)
{
    // db_mutex serializes status writes from parallel workers.
    std::lock_guard<std::mutex> lock(db_mutex);
    update_serveractivity_status(call.serveractivity_id, status);
}

int run_server_session(const char *terminal_type, const char *login_name, const user_record &user,
                       row_id gwactivity_id, const preferences_record &prefs, const settings_record &settings,
                       const server_record &server, const char *command, char mode, const char *second_path,
                       const char *run_id, const key_material &keys, int virtual_flag)
{
    session_call call(terminal_type, login_name, user, gwactivity_id, prefs, settings, server, command, mode,
                      second_path, run_id, keys, virtual_flag);
    call.has_command = !call.command.empty();
    call.escalate = needs_privilege_escalation(server) != 0;
    // parallel_output is set for a command run outside the virtual shell.
    call.parallel_output = !virtual_flag && call.has_command;

    check_account_expiry();
    if (server.enable_ssh == 'N')
        return refuse(call, server.name, _("SSH not enabled"));

    // A command that needs escalation relies on the first prompt, so fewer than 3 characters in
    // prompt1 refuse it: the virtual shell with a plain line, a parallel run with a banner.
    if (call.has_command && call.escalate && mode == 'S' && strlen(server.prompt1) < 3) {
        if (virtual_flag) {
            printf("\r\n%s\r\n", _("Set a valid First Prompt for Virtual Shell to work"));
            fflush(stdout);
            return 1;
        }
        return refuse(call, server.name, _("Set a valid First Prompt for Parallel Shell to work"));
    }

    // The stamp is made for any call with a command or path and whenever SSH logging is on; a
    // downloaded copy's file name uses it.
    if (call.has_command || settings.log_ssh > 0)
        make_stamp(call.stamp, sizeof call.stamp);

    if (open_session_log_directories(call) != 0)
        return refuse(call, server.name, _("Recording is not available. Contact administrator."));

    // Phases run in order: target and activity row, then connect and authenticate, then the copy
    // or the shell; the first non-zero result is returned.
    interrupt_window window;
    if (int rc = prepare_target(call, window); rc != 0)
        return rc;

    if (int rc = connect_and_authenticate(call, window); rc != 0)
        return rc;

    if (mode == 'C' || mode == 'D')
        return run_copy_phase(call);
    return run_shell_phases(call);
}
