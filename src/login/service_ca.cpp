/*
 * Reads a CA bundle into memory and hands text on as a sealed anonymous file. read_service_ca
 * opens the file only inside a group_scope, refuses anything but a non-empty regular file within
 * the size cap, and reads it whole. memory_file writes such text into a memfd, seals it and offers
 * a /proc/self/fd path for as long as it holds the descriptor.
 */
#include "login/service_ca.h"

#include "common/privilege.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The system's whole bundle is under 300 KB.
constexpr size_t max_ca_size = 16 << 20;

std::string system_error(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool read_service_ca(const char *path, std::string &pem, std::string &error)
{
    pem.clear();
    error.clear();
    const std::string name = path ? path : "";
    // Every failure leaves pem empty and puts the path before the reason in error.
    auto refuse = [&](const std::string &why) {
        error = name + ": " + why;
        pem.clear();
        return false;
    };
    if (name.empty())
        return refuse("no CA file");
    unique_fd fd;
    {
        group_scope ca(group_use::verify_second_factor);
        // The group applies only while opening, and the descriptor keeps its access for the reads
        // below. O_NONBLOCK keeps the open of a FIFO from waiting before the regular-file check
        // refuses it.
        fd.reset(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    }
    if (!fd)
        return refuse(std::strerror(errno));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse("not a regular file");
    if (st.st_size > static_cast<off_t>(max_ca_size))
        return refuse("larger than " + std::to_string(max_ca_size) + " bytes");
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(std::strerror(errno));
        if (n == 0)
            break;
        pem.append(buf, static_cast<size_t>(n));
        // The size is checked again while reading, since the file may grow after fstat.
        if (pem.size() > max_ca_size)
            return refuse("larger than " + std::to_string(max_ca_size) + " bytes");
    }
    if (pem.empty())
        return refuse("the file is empty");
    return true;
}

memory_file::memory_file(std::string_view text)
{
    unique_fd fd(memfd_create("krsh-ca", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error_ = system_error("memfd_create");
        return;
    }
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = system_error("write");
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Once sealed, nothing can change the content or size, and no seal can be added or removed.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error_ = system_error("sealing");
        return;
    }
    // The path works only while fd_ keeps this descriptor open.
    path_ = "/proc/self/fd/" + std::to_string(fd.get());
    fd_ = std::move(fd);
}
