// Access to the test services that scripts/rig/start runs on loopback.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace rig {

// The rig directory (compiled in) and its rig.env values.
std::string dir();
bool available();
// Value of a rig.env key; fails the current test when it is missing.
std::string get(const std::string &key);
int get_int(const std::string &key);
// KEY=VALUE lines of an env file such as rig.env, read afresh.
std::map<std::string, std::string> read_env_file(const std::string &path);

// Runs a command with /bin/sh and returns its exit status; stdout (and
// stderr when merge is set) is stored in *out when given.
int run(const std::string &cmd, std::string *out = nullptr, bool merge = false);
std::string shell_quote(const std::string &s);
// Runs a program (found on PATH) with these arguments, without a shell;
// its exit status as run() gives it, stdout in *out when given.
int run_program(const std::vector<std::string> &argv, std::string *out = nullptr);
// The text with every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, const std::string &from, const std::string &to);

// A fresh directory under the rig's tmp/, removed by the destructor.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // writes a file below the directory and returns its path
    std::string write(const std::string &name, const std::string &content, int mode = 0644) const;

private:
    std::string path_;
};

std::string read_all(const std::string &path);

// An exclusive flock on `path` (made with `mode` when missing), held until
// the object goes; ok() is false when it could not be taken.
class file_lock {
public:
    explicit file_lock(const std::string &path, int mode = 0644);
    ~file_lock();
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether this host lets tests make mount namespaces (unshare -m).
bool mount_namespaces();

// A loopback port that was free when asked (the system's pick for port 0).
int free_port();
// A loopback port that is free on 127.0.0.1 and 127.0.0.2, taken below the
// range from which the system hands out ports for port 0: for a test that
// looks at who listens on a port, or counts on nobody listening there. A
// service of a test running beside, bound to port 0, could otherwise be
// given the same port and answer.
int unclaimed_port();

// The processes of the machine, for tests that look at what a session
// left running or that signal the shell: the command line's arguments are
// joined by blanks.
struct process_info {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;
    std::string comm;
    std::string cmdline;
};
std::vector<process_info> processes();

// SHA-1 of a text as 40 lowercase hex digits, as the web panel stores
// hashed codes.
std::string sha1_hex(const std::string &text);

// Statements as root on one of the rig's MariaDB servers (its socket) and
// in one database ("" for none), each call on a connection of its own, as
// the mariadb client would run them: sql_run returns false and the server's
// message in *error when a statement fails (the later ones do not run);
// sql_exec fails the test then; sql_rows returns every row of every result
// as a line, values separated by tabs, unescaped, NULL as "NULL" (a value
// with a line break spans lines).
struct sql_server {
    std::string socket;
    std::string database;
};
bool sql_run(const sql_server &server, const std::string &sql, std::string *out, std::string *error);
void sql_exec(const sql_server &server, const std::string &sql);
std::vector<std::string> sql_rows(const sql_server &server, const std::string &sql);

}  // namespace rig
