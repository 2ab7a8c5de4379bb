// End-to-end access to the built shell: one of the rig's gateway sshds
// (scripts/rig/gateway), whose test accounts have the installed copy of
// krsh as their login shell, that gateway's database (named in its
// kr.conf), the mail capture and a private tmux server.
//
// A gateway's database and site settings are shared by every login through
// it, so a `gateway` object holds that gateway's lock for its lifetime.
// ctest gives each gateway test one of the rig's gateways (the resource
// "gateway"); outside ctest it is the first. With any other, the process
// enters a mount namespace in which that gateway's configuration directory
// and log tree stand where the installation's are, as they do for its
// shells: paths in tests mean the same for both. In a sanitizer build, what
// the installed shell reported meanwhile fails the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace rig {

class file_lock;

struct login_result {
    int status = -1;  // the ssh client's (or the program's) exit status
    std::string out;
    std::string err;
};

struct ssh_options {
    bool tty = false;         // -tt: a pty on the gateway
    bool no_tty = false;      // -T
    std::string bind;         // client address (-b), e.g. "127.0.0.9"
    std::string stdin_file;   // standard input; /dev/null when empty
};

class gateway {
public:
    // Takes the lock, starts the gateway when it is not running, installs
    // the current build of krsh and resets the database to the baseline:
    // user groups 1 (admins) and 2 (users), user 1 "admin" with an address
    // of this object's own (admin_address()), the twelve rights of module 1 (ids 1-12 in the
    // order krsh, scp, sftp, mosh, view, view_encrypted_fields,
    // view_password, view_privatekey_passphrase, allow_mexec, ssh_tunnel,
    // supergroups, view_ip), no settings, empty homes.
    gateway();
    ~gateway();
    gateway(const gateway &) = delete;
    gateway &operator=(const gateway &) = delete;

    bool ok() const { return ok_; }

    // Test account n (1-8).
    std::string account(int n) const;
    uid_t uid(const std::string &account) const;
    std::string home(const std::string &account) const;
    // The account's krsh.log ("" when there is none).
    std::string log(const std::string &account) const;

    // Adds a users row for the account (group 2, active) with extra
    // columns ("`email`='x', `status`=0"), and returns its id.
    int add_user(const std::string &account, const std::string &columns = "");
    // Grants rights (names) to user group 2.
    void grant(const std::vector<std::string> &rights);
    void setting(const std::string &name, const std::string &value);

    // ssh account@127.0.0.1 [command]
    login_result ssh(const std::string &account, const std::string &command = "", const ssh_options &o = {}) const;
    // The options every ssh, scp or sftp client needs for the gateway
    // (key, no host checks, batch mode), as shell-quoted text.
    std::string client_options() const;
    int port() const { return port_; }
    // Runs the installed shell (or `shell`) directly as the account
    // (runuser), in `cwd`. With `setup`, the run has a mount namespace of
    // its own in which `setup` (shell commands, as root) runs first: bind
    // mounts over the installation that this run alone sees.
    login_result run_as(const std::string &account, const std::vector<std::string> &args, const std::string &cwd,
                        const std::string &setup = "", const std::string &shell = "") const;
    const std::string &shell() const { return shell_; }

    // The database of the gateway (as root), and its name.
    void sql(const std::string &statement) const;
    std::vector<std::string> rows(const std::string &query) const;
    std::string value(const std::string &query) const;
    const std::string &db_name() const { return db_; }

    // Mails to admin_address() captured since this object was made, oldest
    // first, without the stub's first line ("X-Stub-Args: ...").
    std::vector<std::string> new_mails() const;
    // Arguments the mail program got for each of those mails.
    std::vector<std::string> new_mail_args() const;
    // For each of those mails, the mail program's working directory as it
    // was started ("cwd <path>" line), then its environment, one variable
    // a line.
    std::vector<std::string> new_mail_contexts() const;

    // A stored secret as the web panel writes it (RSA-OAEP, base 64).
    std::string encrypt(const std::string &plain) const;

    const std::string &admin_address() const { return admin_; }

private:
    bool ok_ = false;
    std::unique_ptr<file_lock> lock_;
    int port_ = 0;
    int slot_ = 1;
    std::string key_, shell_, homes_, db_, db_sock_, admin_;
    std::vector<std::string> accounts_;
    std::vector<std::string> mail_before_;
    std::vector<std::string> shell_reports_before_;
};

// A private tmux server running one command in a window of cols x rows.
class tmux_screen {
public:
    tmux_screen(const std::string &command, int cols = 100, int rows = 30);
    ~tmux_screen();
    tmux_screen(const tmux_screen &) = delete;
    tmux_screen &operator=(const tmux_screen &) = delete;

    std::string capture() const;
    // Polls the screen until it shows `text` (true) or `limit_seconds`
    // pass (false): a bound on a hang, not a speed requirement.
    bool wait_for(const std::string &text, int limit_seconds = 60) const;
    // Waits until the command has ended; its exit status, or -1.
    int wait_exit(int limit_seconds = 60) const;
    // tmux send-keys arguments, e.g. {"Enter"} or {"-l", "text"}.
    void keys(const std::vector<std::string> &keys) const;
    // Gives the window a new size, as a user resizing the terminal would.
    void resize(int cols, int rows) const;
    // Gives the pane's terminal a size that tmux itself would not make (a
    // client's terminal may report any size): the program is told, tmux is
    // not, and the pane keeps its own size on the screen.
    void set_terminal_size(int cols, int rows) const;
    // Types the file's bytes as one paste (tmux paste-buffer), as fast as
    // the program takes them.
    void paste_file(const std::string &path) const;
    // Empties the screen (tmux resets its terminal; the program is not
    // told), so that what is shown next is all that capture() sees.
    void wipe() const;

private:
    std::string socket_;  // tmux -L
    std::string tmux_;
    std::string status_file_;
};

}  // namespace rig
