#include "session/user_files.h"

#include "common/owners.h"
#include "common/text.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int open_upload_source(const char *path, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

int replace_file(const std::string &path, std::string_view content, mode_t mode)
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
        fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temp.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

std::string mark_partial_download(const std::string &path)
{
    std::string partial = path + ".partial";
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, partial.c_str(), RENAME_NOREPLACE) == 0)
        return partial;
    unlink(path.c_str());
    return "";
}
