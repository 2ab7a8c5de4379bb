// The CA certificates that the second factors' services (YubiKey
// validation, Duo) are checked against.
//
// The file may be readable by the installation's group alone (the
// configuration directory). It is read into memory inside that group's
// scope, and the request runs afterwards with the account's own group: the
// HTTP library starts a thread for each request (its name resolver), and
// no thread may be born with the group.
#pragma once

#include "common/owners.h"

#include <string>
#include <string_view>

// Reads the PEM file `path` whole, with the installation's group. False,
// with *error naming the path and why (the system's error, an empty file,
// one that is not a regular file or too large), when it cannot be used.
bool read_service_ca(const char *path, std::string &pem, std::string &error);

// A sealed in-memory file holding `text`, for a library that takes only a
// file name (ykclient hands libcurl a CA file name): path() is
// /proc/self/fd/N, which nothing but this process can open.
class memory_file {
public:
    explicit memory_file(std::string_view text);
    bool ok() const { return static_cast<bool>(fd_); }
    const std::string &path() const { return path_; }
    // why the file could not be made
    const std::string &error() const { return error_; }

private:
    unique_fd fd_;
    std::string path_;
    std::string error_;
};
