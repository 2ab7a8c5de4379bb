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
// panel makes it (RSA-OAEP with SHA-1, base 64 on one line); a text over
// 214 bytes becomes several blocks.
inline std::string encrypt_field(const std::string &text)
{
    std::string out;
    int rc = run(shell_quote(std::string(KRSH_SOURCE_DIR) + "/scripts/rig/encrypt-field") + " " + shell_quote(dir()) +
                     " " + shell_quote(text),
                 &out);
    EXPECT_EQ(rc, 0) << "encrypt-field failed";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

}  // namespace rig
