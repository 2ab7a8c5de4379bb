// Standard error written by a piece of code, caught below stdio.
#pragma once

#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace rig {

inline std::string stderr_of(const std::function<void()> &fn)
{
    temp_dir dir;
    std::string path = dir.file("stderr");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (saved < 0 || fd < 0) {
        ADD_FAILURE() << "cannot redirect standard error";
        if (fd >= 0)
            close(fd);
        fn();
        return "";
    }
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_all(path);
}

}  // namespace rig

namespace rig {

// The stored form of a secret, made with the rig's public key as the web
// panel makes it (RSA-OAEP with SHA-1, base 64 on one line).
inline std::string encrypt_field(const std::string &text)
{
    temp_dir dir;
    std::string in = dir.write("plain", text);
    std::string out;
    int rc = run("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(get("FIELD_PUBKEY")) +
                     " -pkeyopt rsa_padding_mode:oaep -in " + shell_quote(in) + " | base64 -w0",
                 &out);
    EXPECT_EQ(rc, 0) << "openssl failed";
    return out;
}

}  // namespace rig
