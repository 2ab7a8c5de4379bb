// The tunnel itself: the SSH login with the credentials of the server's
// record, the listening socket on the gateway and the forwarding of one
// accepted connection at a time through a direct-tcpip channel.
#include "tunnel/tunnel.h"

#include "common/i18n.h"
#include "common/owners.h"
#include "common/term.h"
#include "common/text.h"
#include "common/wait.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "session/credential_walk.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using error_text = char (&)[TUNNEL_ERROR_SIZE];

// What one served peer leaves to the accept loop: go on with the next
// peer, or end the tunnel with a result.
constexpr int NEXT_PEER = -100;
// A peer's data is all in the channel.
constexpr int WRITTEN = -101;

constexpr size_t CHUNK = 1024;

int fail(error_text error, int code, const char *text)
{
    safe_strncpy(error, text, TUNNEL_ERROR_SIZE);
    return code;
}

int fail_errno(error_text error, int code)
{
    return fail(error, code, strerror(errno));
}

bool valid_port(int port)
{
    return port >= 1 && port <= 65535;
}

// A key on the terminal, or the terminal gone: either ends the tunnel.
bool terminal_ready(const pollfd &p)
{
    return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int authenticate(ssh_tunnel &t, server_record &server, const settings_record &settings, const tunnel_typed &typed,
                 error_text error)
{
    LIBSSH2_SESSION *s = t.session.get();
    const char *methods = list_auth_methods(s, server.ssh_user);
    if (!methods) {
        // a server that lets the user in without any method
        if (libssh2_userauth_authenticated(s))
            return 0;
        return fail(error, -1, _("Supported authentication methods unavailable"));
    }

    // The dialog shows the outcome itself, and asks for a password when
    // none is stored.
    walk_step last = walk_step::password_refused;
    walk_voice voice;
    voice.tell = [&last](walk_step step) {
        last = step;
        if (step == walk_step::no_key_method)
            fputs("Authentication by SSH key not supported!\n", stderr);
        else if (step == walk_step::key_files_refused)
            fputs("Authentication by SSH key failed!\n", stderr);
    };
    // the password the dialog asked for a typed user name
    voice.ask_password = [&typed](char *buf, size_t size) {
        if (!typed.password || typed.password[0] == '\0')
            return password_answer::none;
        safe_strncpy(buf, typed.password, size);
        return password_answer::given;
    };
    voice.log = {"Authentication by SSH key failed", "Authentication by password failed",
                 "Authentication by password via challenge-repsone failed", true};
    login_credentials credentials{server.name,     server.ssh_user, server.ssh_key, server.passphrase,
                                  server.password, settings.sakep,  typed.user};
    walk_result result = walk_credentials(s, methods, credentials, t.kbdint, voice);
    // the key is of no further use, also when the dialog tries again
    OPENSSL_cleanse(server.ssh_key, sizeof server.ssh_key);
    OPENSSL_cleanse(server.passphrase, sizeof server.passphrase);
    if (result == walk_result::done)
        return 0;
    switch (last) {
    case walk_step::no_password_method:
        return fail(error, TUNNEL_NO_PASSWORD_METHOD, _("Authentication failed (2)"));
    case walk_step::no_password:
        return fail(error, TUNNEL_NO_PASSWORD, _("No SSH password"));
    case walk_step::keyboard_interactive_refused:
        return fail(error, TUNNEL_PASSWORD_REFUSED, _("Authentication failed (1)"));
    default:
        return fail(error, TUNNEL_PASSWORD_REFUSED, _("Authentication failed"));
    }
}

// Where the tunnel listens follows who may use it. A site that lets every
// address use tunnels listens on all addresses of the gateway. Otherwise
// only the user's own client may, and the listener takes only the gateway
// address that the user's SSH connection came in on: other networks of
// the gateway, and its other local addresses, cannot reach it at all.
int open_listener(ssh_tunnel &t, int port, const settings_record &settings, error_text error)
{
    const bool everyone = settings.tunnel_allow_all == 'Y';
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_family = everyone ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(everyone ? nullptr : server_ip, std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        fprintf(stderr, "Tunnel not opened: no gateway address to listen on (%s)\n", server_ip);
        return fail(error, TUNNEL_BIND, _("Unknown gateway address"));
    }
    addrinfo_owner owner(found);
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_errno(error, -1);
    t.listen_socket.reset(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0)
        return fail_errno(error, TUNNEL_BIND);
    if (listen(fd, 5) != 0)
        return fail_errno(error, TUNNEL_LISTEN);
    return 0;
}

int send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Everything the channel has, to the peer, until the library would block.
// Reading also takes in what the library already holds, which no socket
// readiness would announce. 0, or -1 when this peer ends.
int drain_channel(ssh_tunnel &t)
{
    char buf[CHUNK];
    for (;;) {
        ssize_t n = libssh2_channel_read_ex(t.channel.get(), 0, buf, sizeof buf);
        if (n == LIBSSH2_ERROR_EAGAIN || n == 0)
            return 0;
        if (n < 0)
            return -1;
        if (send_all(t.client_socket.get(), buf, static_cast<size_t>(n)) != 0)
            return -1;
    }
}

// Waits while the library cannot take more for the channel. The server's
// own data keeps flowing to the peer meanwhile, so neither side waits for
// the other. WRITTEN to try again, NEXT_PEER when this peer ends, or the
// tunnel's result.
int wait_for_channel(ssh_tunnel &t, error_text error)
{
    if (drain_channel(t) != 0 || libssh2_channel_eof(t.channel.get()))
        return NEXT_PEER;
    pollfd p[2] = {{0, POLLIN, 0}, {t.ssh_socket.get(), POLLIN, 0}};
    if (libssh2_session_block_directions(t.session.get()) & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        p[1].events |= POLLOUT;
    wait_result w = wait_ready(p, 2, STOP_CHECK_MS);
    if (w == wait_result::failed)
        return fail_errno(error, TUNNEL_WAIT);
    // a hang-up ends the tunnel as a key does
    return w == wait_result::stopped || terminal_ready(p[0]) ? 0 : WRITTEN;
}

// Writes a peer's data to the channel whole. WRITTEN, NEXT_PEER when this
// peer ends, or the tunnel's result.
int write_channel(ssh_tunnel &t, const char *data, size_t len, error_text error)
{
    while (len > 0) {
        ssize_t n = libssh2_channel_write_ex(t.channel.get(), 0, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && n != LIBSSH2_ERROR_EAGAIN)
            return NEXT_PEER;
        if (int rc = wait_for_channel(t, error); rc != WRITTEN)
            return rc;
    }
    return WRITTEN;
}

// The peer has sent all it will: the server hears the end of its input
// and may still answer. WRITTEN, NEXT_PEER or the tunnel's result.
int end_channel_input(ssh_tunnel &t, error_text error)
{
    for (;;) {
        int n = libssh2_channel_send_eof(t.channel.get());
        if (n == 0)
            return WRITTEN;
        if (n != LIBSSH2_ERROR_EAGAIN)
            return NEXT_PEER;
        if (int rc = wait_for_channel(t, error); rc != WRITTEN)
            return rc;
    }
}

// Forwards between the peer and the channel until the channel ends, the
// peer's connection fails, or a key arrives. When the peer ends its
// input, the server's answer still comes through until the channel ends.
int pump(ssh_tunnel &t, error_text error)
{
    char buf[CHUNK];
    bool peer_input_ended = false;
    for (;;) {
        if (drain_channel(t) != 0 || libssh2_channel_eof(t.channel.get()))
            return NEXT_PEER;
        pollfd p[3] = {{0, POLLIN, 0},
                       {t.ssh_socket.get(), POLLIN, 0},
                       {peer_input_ended ? -1 : t.client_socket.get(), POLLIN, 0}};
        // A window adjustment the library could not send yet must go out
        // before the server sends more: waiting only for input would wait
        // for ever.
        if (libssh2_session_block_directions(t.session.get()) & LIBSSH2_SESSION_BLOCK_OUTBOUND)
            p[1].events |= POLLOUT;
        wait_result w = wait_ready(p, 3, STOP_CHECK_MS);
        if (w == wait_result::failed)
            return fail_errno(error, TUNNEL_WAIT);
        if (w == wait_result::stopped)
            return 0;
        if (p[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(t.client_socket.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return NEXT_PEER;
            if (n == 0) {
                peer_input_ended = true;
                if (int rc = end_channel_input(t, error); rc != WRITTEN)
                    return rc;
                continue;
            }
            int rc = write_channel(t, buf, static_cast<size_t>(n), error);
            if (rc != WRITTEN)
                return rc;
            continue;
        }
        if (p[1].revents)
            continue;  // read at the top
        if (terminal_ready(p[0]))
            return 0;
    }
}

int serve_peer(ssh_tunnel &t, const server_record &server, int forward_port, const char *peer, error_text error)
{
    fprintf(stderr, "Tunnel access from IP: %s (%s)\n", peer, client_ip);
    LIBSSH2_SESSION *s = t.session.get();
    t.channel.adopt(libssh2_channel_direct_tcpip_ex(s, server.ip_address, forward_port, "127.0.0.1", 22));
    if (!t.channel) {
        fprintf(stderr, "Could not open the direct-tcpip channel!\nError :%s\n", ssh_last_error(s));
        return fail(error, TUNNEL_CHANNEL, "Could not open the direct-tcpip channel");
    }
    libssh2_session_set_blocking(s, 0);
    int rc = pump(t, error);
    if (rc != NEXT_PEER)
        return rc;
    t.client_socket.reset();
    libssh2_session_set_blocking(s, 1);
    t.channel.reset();
    return NEXT_PEER;
}

bool peer_allowed(const char *peer, const settings_record &settings)
{
    if (settings.tunnel_allow_all == 'Y')
        return true;
    return client_ip[0] != 'N' && strncmp(client_ip, peer, 46) == 0;
}

// Errors of accept that concern only the connection being accepted.
bool accept_error_passes(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
        return true;
    default:
        return false;
    }
}

int accept_loop(ssh_tunnel &t, const server_record &server, int forward_port, const settings_record &settings,
                error_text error)
{
    for (;;) {
        pollfd p[2] = {{0, POLLIN, 0}, {t.listen_socket.get(), POLLIN, 0}};
        wait_result w = wait_ready(p, 2, STOP_CHECK_MS);
        if (w == wait_result::failed)
            return fail_errno(error, TUNNEL_WAIT);
        if (w == wait_result::stopped)
            return 0;
        if (p[1].revents & POLLIN) {
            sockaddr_storage addr = {};
            socklen_t len = sizeof addr;
            int fd = accept4(t.listen_socket.get(), reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (accept_error_passes(errno))
                    continue;
                int err = errno;
                fputs("Accepting connection failed\n", stderr);
                errno = err;
                return fail_errno(error, TUNNEL_ACCEPT);
            }
            t.client_socket.reset(fd);
            char peer[INET6_ADDRSTRLEN] = "";
            const void *peer_addr = addr.ss_family == AF_INET6
                                        ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 &>(addr).sin6_addr)
                                        : static_cast<const void *>(&reinterpret_cast<sockaddr_in &>(addr).sin_addr);
            if (!inet_ntop(addr.ss_family, peer_addr, peer, sizeof peer))
                peer[0] = '\0';
            if (!peer_allowed(peer, settings)) {
                fprintf(stderr, "Tunnel access from unauthorized IP: %s (%s)\n", peer, client_ip);
                t.client_socket.reset();
                continue;
            }
            int rc = serve_peer(t, server, forward_port, peer, error);
            if (rc != NEXT_PEER)
                return rc;
            continue;
        }
        if (terminal_ready(p[0]))
            return 0;
    }
}

}  // namespace

ssh_tunnel::~ssh_tunnel()
{
    close_ssh_tunnel(*this);
}

void close_ssh_tunnel(ssh_tunnel &t)
{
    t.listen_socket.reset();
    t.client_socket.reset();
    // a channel is freed (and closed) only in blocking mode
    if (t.session)
        libssh2_session_set_blocking(t.session.get(), 1);
    t.channel.reset();
    t.session.disconnect("Client disconnecting normally");
    t.session.reset();
    t.ssh_socket.reset();
    t.kbdint.password = nullptr;
}

int open_ssh_tunnel(server_record &server, int listen_port, int forward_port, char (&error)[TUNNEL_ERROR_SIZE],
                    const tunnel_typed &typed)
{
    error[0] = '\0';
    const settings_record &settings = site_settings;
    if (server.enable_ssh != 'Y')
        return fail(error, TUNNEL_SSH_DISABLED, _("SSH not enabled for the server"));
    if (!valid_port(listen_port) || !valid_port(forward_port)) {
        errno = EINVAL;
        return fail_errno(error, TUNNEL_BIND);
    }

    ssh_tunnel t;
    int fd = -1;
    switch (tcp_connect(&fd, server_connect_host(server, settings), server.ssh_port, settings.timeout, true)) {
    case 0:
        break;
    case -1:
        return fail(error, TUNNEL_HOST_NOT_FOUND, _("Cannot find host"));
    case -3:
        return fail(error, TUNNEL_INTERRUPTED, _("Connection interrupted by user"));
    case -5:
        return fail(error, TUNNEL_CONNECT_ERROR, _("Connection error"));
    default:
        return fail(error, TUNNEL_NO_CONNECT, _("Could not connect"));
    }
    t.ssh_socket.reset(fd);

    t.session.adopt(libssh2_session_init_ex(nullptr, nullptr, nullptr, &t.kbdint));
    if (!t.session)
        return fail(error, TUNNEL_SESSION_INIT, _("Error initializing SSH session"));
    LIBSSH2_SESSION *s = t.session.get();
    libssh2_session_set_timeout(s, settings.timeout > 0 ? static_cast<long>(settings.timeout) * 1000 : 0);
    libssh2_session_set_blocking(s, 1);
    if (libssh2_session_handshake(s, t.ssh_socket.get()) != 0)
        return fail(error, TUNNEL_HANDSHAKE, _("Error initializing SSH session"));

    char hex[41];
    if (check_host_fingerprint(s, server, hex) != 0)
        return fail(error, TUNNEL_FINGERPRINT, _("Host fingerprint mismatch"));

    if (int rc = authenticate(t, server, settings, typed, error); rc != 0)
        return rc;
    if (int rc = open_listener(t, listen_port, settings, error); rc != 0)
        return rc;
    return accept_loop(t, server, forward_port, settings, error);
}
