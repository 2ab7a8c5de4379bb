#include "session/user_files.h"

#include "common/owners.h"
#include "common/privilege.h"
#include "common/text.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

int send_fd(int sock, int fd, int error)
{
    iovec iov = {&error, sizeof error};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return sendmsg(sock, &msg, 0) < 0 ? -1 : 0;
}

int receive_fd(int sock, int *error)
{
    iovec iov = {error, sizeof *error};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof *error)) {
        *error = EIO;
        return -1;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    }
    return -1;
}

}  // namespace

int open_as_user(const char *path, int flags, mode_t mode)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(pair[0]);
        close(pair[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        close(pair[0]);
        int fd = -1;
        int error = 0;
        if (drop_group_privilege() != 0)
            error = EPERM;
        else if ((fd = open(path, flags | O_CLOEXEC, mode)) < 0)
            error = errno;
        send_fd(pair[1], fd, error);
        _exit(0);
    }
    close(pair[1]);
    int error = 0;
    int fd = receive_fd(pair[0], &error);
    close(pair[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        errno = error ? error : EIO;
        return -1;
    }
    return fd;
}

int open_upload_source(const char *path, struct stat *st)
{
    int fd = open_as_user(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0)
        return -1;
    int error = 0;
    if (fstat(fd, st) != 0)
        error = errno;
    else if (!S_ISREG(st->st_mode))
        error = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

// Runs `op` in a child that has given up the gateway's group; op returns
// 0 or an errno value. 0, or -1 with errno set.
int run_as_user(const std::function<int()> &op)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (drop_group_privilege() != 0)
            _exit(EPERM);
        _exit(op());
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done < 0 || !WIFEXITED(status)) {
        errno = EIO;
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        errno = WEXITSTATUS(status);
        return -1;
    }
    return 0;
}

int errno_of(int rc)
{
    return rc == 0 ? 0 : errno;
}

}  // namespace

int mkdir_as_user(const char *path, mode_t mode)
{
    return run_as_user([&] { return errno_of(mkdir(path, mode)); });
}

int replace_file_as_user(const std::string &path, std::string_view content, mode_t mode)
{
    std::string temp;
    unique_fd fd;
    for (int attempt = 0; attempt < 10 && !fd; ++attempt) {
        unsigned char random[6];
        char hex[13];
        if (RAND_bytes(random, sizeof random) != 1) {
            errno = EIO;
            return -1;
        }
        hex_encode(random, hex, sizeof random);
        temp = path + "." + hex;
        fd.reset(open_as_user(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST)
            return -1;
    }
    if (!fd)
        return -1;
    int error = 0;
    if (fd_write_all(fd.get(), content.data(), content.size()) != 0 || fchmod(fd.get(), mode) != 0 ||
        fsync(fd.get()) != 0)
        error = errno ? errno : EIO;
    fd.reset();
    if (error == 0 && run_as_user([&] { return errno_of(rename(temp.c_str(), path.c_str())); }) != 0)
        error = errno;
    if (error != 0) {
        run_as_user([&] { return errno_of(unlink(temp.c_str())); });
        errno = error;
        return -1;
    }
    return 0;
}

std::string mark_partial_download(const std::string &path)
{
    std::string partial = path + ".partial";
    if (run_as_user([&] {
            return errno_of(renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, partial.c_str(), RENAME_NOREPLACE));
        }) == 0)
        return partial;
    run_as_user([&] { return errno_of(unlink(path.c_str())); });
    return "";
}
