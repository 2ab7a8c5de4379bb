// Runs code with its standard error (or both output streams) caught.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/rig.h"

namespace capture {

// Standard error written by fn, the descriptor redirected so that writes
// below stdio are caught too.
inline std::string stderr_of(const std::function<void()> &fn)
{
    rig::temp_dir dir;
    std::string path = dir.file("stderr");
    fflush(stderr);
    int saved = dup(2);
    FILE *f = fopen(path.c_str(), "w");
    if (saved < 0 || !f) {
        ADD_FAILURE() << "cannot redirect standard error";
        if (f)
            fclose(f);
        fn();
        return "";
    }
    dup2(fileno(f), 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return rig::read_all(path);
}

struct child_result {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string output;  // standard output and error together
};

// Runs fn in a forked child that exits with 0 when fn returns, so that code
// ending the process can be watched from outside.
inline child_result in_child(const std::function<void()> &fn)
{
    rig::temp_dir dir;
    std::string path = dir.file("out");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        FILE *f = fopen(path.c_str(), "w");
        if (!f)
            _exit(99);
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    child_result r;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "fork/wait failed";
        return r;
    }
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    r.output = rig::read_all(path);
    return r;
}

}  // namespace capture
