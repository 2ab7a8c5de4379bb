// A tunnel from a port of the gateway through a target server to one of
// its ports, opened from the server menu and held until a key is pressed.
#pragma once

#include "common/owners.h"
#include "db/servers.h"
#include "session/session.h"
#include "session/ssh_owners.h"

#include <cstddef>

// The whole dialog for a server whose full details the caller has loaded.
void ssh_tunnel_dialog(server_record &server);

constexpr size_t TUNNEL_ERROR_SIZE = 1024;

// Results of open_ssh_tunnel besides 0 (ended by a key) and -1 (no
// authentication method list, or no listening socket).
constexpr int TUNNEL_SSH_DISABLED = 23;
constexpr int TUNNEL_HOST_NOT_FOUND = 24;
constexpr int TUNNEL_NO_CONNECT = 25;
constexpr int TUNNEL_SESSION_INIT = 26;
constexpr int TUNNEL_HANDSHAKE = 27;
constexpr int TUNNEL_FINGERPRINT = 28;
constexpr int TUNNEL_NO_PASSWORD = 29;
constexpr int TUNNEL_PASSWORD_REFUSED = 30;
constexpr int TUNNEL_NO_PASSWORD_METHOD = 31;
constexpr int TUNNEL_BIND = 33;
constexpr int TUNNEL_LISTEN = 34;
constexpr int TUNNEL_ACCEPT = 35;
constexpr int TUNNEL_CHANNEL = 36;
constexpr int TUNNEL_WAIT = 37;
constexpr int TUNNEL_INTERRUPTED = 38;
constexpr int TUNNEL_CONNECT_ERROR = 39;

// Everything one tunnel holds. The keyboard-interactive answer belongs to
// the session (its abstract pointer), so no other session can see it; the
// owner therefore never moves. Dropping it is close_ssh_tunnel.
struct ssh_tunnel {
    ssh_tunnel() = default;
    ~ssh_tunnel();
    ssh_tunnel(const ssh_tunnel &) = delete;
    ssh_tunnel &operator=(const ssh_tunnel &) = delete;

    unique_fd ssh_socket;
    ssh_session_owner session;
    ssh_channel_owner channel;
    unique_fd listen_socket;
    unique_fd client_socket;
    kbdint_answer kbdint = {nullptr};
};

// Releases the listening socket, the client socket, the channel, the
// session (after a disconnect message) and the SSH socket, in this order;
// what was never opened or is already released is skipped.
void close_ssh_tunnel(ssh_tunnel &tunnel);

// What the user typed in the dialog. A typed user name is the user's own
// login: nothing the gateway holds (the stored key and password, the
// gateway's own key) is offered for it, only the password typed for it.
struct tunnel_typed {
    bool user = false;
    const char *password = nullptr;  // null until the dialog asked for one
};

// Logs in to the server, listens on listen_port (of every address of the
// gateway when the site's tunnel_allow_all is 'Y', else of the address the
// user's SSH connection came in on, server_ip) and forwards each
// accepted connection (one at a time) to forward_port of the server's own
// address until a key arrives on the terminal (descriptor 0), which is
// left unread. Wipes the record's key and pass phrase once the
// keys were tried. 0 when a key ended it, else one of the codes above with
// a text in `error`.
int open_ssh_tunnel(server_record &server, int listen_port, int forward_port, char (&error)[TUNNEL_ERROR_SIZE],
                    const tunnel_typed &typed = {});
