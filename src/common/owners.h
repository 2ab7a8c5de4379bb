// Owners of the C library's resources, so that every way out of the code
// that took one gives it back: file descriptors, FILE streams, memory from
// malloc (readline's lines, for instance) and address lists from
// getaddrinfo. The owners of OpenSSL objects are in openssl_owners.h, of
// curses windows in curses_owners.h, of libssh2 sessions and channels in
// session/ssh_owners.h.
#pragma once

#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

// A unique_ptr deleter that hands the pointer to a library's own release
// function.
template <auto release>
struct released_by {
    template <typename T>
    void operator()(T *p) const
    {
        release(p);
    }
};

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

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using malloc_text = std::unique_ptr<char, free_deleter>;

using addrinfo_owner = std::unique_ptr<addrinfo, released_by<freeaddrinfo>>;
