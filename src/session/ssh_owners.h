// Owners of the resources one server session holds, so that every early
// return releases them: the socket, the SSH session, its channel, files
// and cipher contexts.
#pragma once

#include <libssh2.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct evp_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using unique_cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_free>;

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
