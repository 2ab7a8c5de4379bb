// Owners of the libssh2 session and channel of a server session, so that
// every early return releases them.
#pragma once

#include "common/owners.h"
#include "common/term.h"

#include <libssh2.h>

#include <utility>

// A libssh2 session. Dropping it frees the session without a disconnect
// message; disconnect() sends one first.
class ssh_session_owner {
public:
    ssh_session_owner() = default;
    ~ssh_session_owner() { reset(); }
    ssh_session_owner(const ssh_session_owner &) = delete;
    ssh_session_owner &operator=(const ssh_session_owner &) = delete;

    LIBSSH2_SESSION *get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }
    void adopt(LIBSSH2_SESSION *s)
    {
        reset();
        s_ = s;
    }
    void disconnect(const char *description)
    {
        if (s_)
            libssh2_session_disconnect_ex(s_, SSH_DISCONNECT_BY_APPLICATION, description, "");
    }
    void reset()
    {
        if (s_)
            libssh2_session_free(s_);
        s_ = nullptr;
    }

private:
    LIBSSH2_SESSION *s_ = nullptr;
};

// A libssh2 channel; closed (when still open) and freed when dropped.
class ssh_channel_owner {
public:
    ssh_channel_owner() = default;
    ~ssh_channel_owner() { reset(); }
    ssh_channel_owner(const ssh_channel_owner &) = delete;
    ssh_channel_owner &operator=(const ssh_channel_owner &) = delete;

    LIBSSH2_CHANNEL *get() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }
    void adopt(LIBSSH2_CHANNEL *c)
    {
        reset();
        c_ = c;
    }
    void close()
    {
        if (c_ && !closed_) {
            libssh2_channel_close(c_);
            closed_ = true;
        }
    }
    void reset()
    {
        if (c_) {
            close();
            libssh2_channel_free(c_);
        }
        c_ = nullptr;
        closed_ = false;
    }

private:
    LIBSSH2_CHANNEL *c_ = nullptr;
    bool closed_ = false;
};

// Ends a server connection: the disconnect message (none when description
// is null: the handshake never finished), the session freed, and the
// socket closed once the server has closed its side. Without a session the
// socket is simply closed.
inline void end_ssh_connection(ssh_session_owner &session, unique_fd &sock, const char *description)
{
    if (!session) {
        sock.reset();
        return;
    }
    if (description)
        session.disconnect(description);
    session.reset();
    close_connection(sock);
}
