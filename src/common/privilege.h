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
// files, plugins, proxies, key logs). HOME goes too: no library finds the
// account's home (terminal descriptions are then the system's alone).
// PATH becomes a fixed system path, libldap is kept from reading any
// configuration of its own, and readline reads the system's key map only
// (/etc/inputrc), never one of the account's.
void scrub_environment();

// The installation's group (the binary is setgid to it) reads the
// configuration and key material and writes the log tree; nothing else runs
// with it. Every library that opens a file it was told about by the user
// (file-name completion, the locale) then opens only what the user could
// open anyway.
//
// settle_user_group(), first thing in main before any thread exists, makes
// the user's own group the effective one; the saved set-group-ID keeps the
// installation's group so that a group_scope can take it up again for one
// of the operations below, and only for it.
enum class group_use {
    read_configuration,  // kr.conf, kr.keys and the gateway's key (id_key)
    read_catalogue,      // the message catalogues in the configuration directory
    verify_directory,    // the LDAP connection's TLS with the CA file of the configuration directory
    verify_second_factor,  // reading the YubiKey and Duo services' CA file into memory (the requests run without)
    database_tls,        // the database connection's key, certificate and CA files named in kr.conf
    write_log_tree,      // the account's directories and files in the log tree
};

// false when the group could not be set down (the process must not go on).
bool settle_user_group();

// While alive, the calling thread acts with the installation's group; it
// is set down again on every way out of the scope. Only the calling thread
// gets it (a worker that creates its recording lends it to no other
// thread), and scopes nest. Nothing that opens a file the user named or
// reads the user's home or environment may run inside one, and no thread
// may be started inside one (it would be born with the group).
class group_scope {
public:
    explicit group_scope(group_use why) : group_scope(why, true) {}
    // Takes the group only when `needed` (a CA file is configured, TLS is
    // on); otherwise the scope does nothing.
    group_scope(group_use why, bool needed);
    ~group_scope();
    group_scope(const group_scope &) = delete;
    group_scope &operator=(const group_scope &) = delete;

    group_use why() const { return why_; }

private:
    group_use why_;
    bool taken_;
};

// In a child before exec: gives up the setgid group for good (real,
// effective and saved), and is not dumpable again afterwards (the kernel
// resets that on a change of credentials; the child holds copies of every
// secret). Returns 0, or -1 when the group could not be dropped.
int drop_group_privilege();

// Runs `argv[0]` (an absolute path) with exactly `argv`, no shell, after
// dropping the group. When `input` is given it is written to the child's
// standard input, which is then closed. Waits for the child.
// Returns the wait status, or -1 when the program could not be started.
// *written (optional) tells whether all of `input` was written.
struct run_options {
    const std::string *input = nullptr;
    bool reset_signals = true;  // SIGPIPE, SIGINT, SIGXFSZ and the signal keys back to default
    bool close_stdout = false;  // child gets /dev/null as stdout
    // > 0: the child runs in a process group of its own, which is killed
    // (SIGKILL) when the child has not ended after this many milliseconds;
    // *timed_out (optional) then says so.
    int time_limit_ms = 0;
    bool *timed_out = nullptr;
    // A program krsh starts for its own purpose (the mail program), not
    // for the user: it runs in "/" with krsh's fixed environment (the
    // system's PATH and HOME "/", nothing of the account's), so that it
    // finds no per-user configuration (a ~/.msmtprc that runs a command
    // would be a shell on the gateway). A program run for the user (the
    // pass-through) gets the process's environment and directory.
    bool own_purpose = false;
};
int run_program(const std::vector<std::string> &argv, const run_options &opts, bool *written = nullptr);

// The child's own exit code, or 128 + signal number for a killed child.
int exit_code_of(int wait_status);
