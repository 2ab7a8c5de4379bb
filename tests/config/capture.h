// Runs code with its standard error (or both output streams) caught.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/capture.h"
#include "support/rig.h"

namespace capture {

using rig::stderr_of;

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
