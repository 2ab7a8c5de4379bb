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
