// The process's privileges and the programs it starts for the user.
//
// The installed binary may be setgid to a group that alone reads the
// configuration and key material. Nothing that runs for the user may keep
// that group, and the process must not be dumpable (a core or ptrace would
// expose the decrypted secrets).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

void mark_non_dumpable();

// Keeps only the variables that sshd sets for a login and the user's
// locale and time zone; every other one could redirect a library (its
// files, plugins, proxies, key logs). PATH becomes a fixed system path, and
// libldap is kept from reading any configuration of its own.
void scrub_environment();

// While alive, the process acts with the user's own group instead of the
// installation group, so that a path the user controls (a symbolic link in
// the home directory) opens only what the user could open anyway. Files
// created meanwhile belong to the user's group. The switch is process-wide:
// use it on the main thread while no other thread opens files.
class user_file_access {
public:
    user_file_access();
    ~user_file_access();
    user_file_access(const user_file_access &) = delete;
    user_file_access &operator=(const user_file_access &) = delete;

private:
    gid_t saved_;
    bool switched_;
};

// The account's log, krsh.log in the home directory, becomes standard error
// once the login has started. Before that, a line the operator needs (the
// database refused the login) goes to the terminal only, unless the start
// of the login was announced: then session_log_early appends it to
// krsh.log as well, with the user's own rights (on the main thread, as
// user_file_access). After session_log_open it does nothing, standard
// error being the log.
void session_log_pending();
void session_log_open();
void session_log_early(const char *line);

// In a child before exec: gives up the setgid group for good.
// Returns 0, or -1 when the group could not be dropped.
int drop_group_privilege();

// Runs `argv[0]` (an absolute path) with exactly `argv`, no shell, after
// dropping the group. When `input` is given it is written to the child's
// standard input, which is then closed. Waits for the child.
// Returns the wait status, or -1 when the program could not be started.
// *written (optional) tells whether all of `input` was written.
struct run_options {
    const std::string *input = nullptr;
    bool reset_signals = true;  // SIGPIPE, SIGINT and the signal keys back to default
    bool close_stdout = false;  // child gets /dev/null as stdout
    // > 0: the child runs in a process group of its own, which is killed
    // (SIGKILL) when the child has not ended after this many milliseconds;
    // *timed_out (optional) then says so.
    int time_limit_ms = 0;
    bool *timed_out = nullptr;
};
int run_program(const std::vector<std::string> &argv, const run_options &opts, bool *written = nullptr);

// The child's own exit code, or 128 + signal number for a killed child.
int exit_code_of(int wait_status);
