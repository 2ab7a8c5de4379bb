/*
 * Makes, writes and closes the recordings of one session under a log tree that must be root's and
 * the installation group's. open_session_log_directories chooses the kinds from the mode and the
 * log level, then opens each of the user's directories through descriptors, making any that are
 * missing. open_session_recordings creates the input and full recordings, RC4-encrypted through
 * EVP when encryption is on, and the output file, each with a database row. record_input and
 * record_output append while the session runs. finish_session_recordings or
 * close_session_recordings then write the final cipher block, close the files and end their rows.
 */
#include "session/recording.h"

#include "common/i18n.h"
#include "common/privilege.h"
#include "common/term.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "db/ssh_users.h"
#include "paths.h"
#include "session/engine.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The group that may read the recordings (the web panel's), when the
// installation has it.
gid_t log_group()
{
    // Looked up once per process; -1 means the group does not exist, and every fchown below is
    // then skipped.
    static const gid_t gid = [] {
        struct group *g = getgrnam(KRSH_GROUP);
        return g ? g->gr_gid : static_cast<gid_t>(-1);
    }();
    return gid;
}

// Retries short writes and EINTR; any other write error returns -1 with errno left as write set
// it.
int write_through(int fd, const unsigned char *data, size_t len)
{
    while (len > 0) {
        ssize_t w = ::write(fd, data, len);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

// What keeps a directory of the log tree from holding evidence, or "":
// only root and the installation's group may reach into it.
std::string tree_directory_fault(int fd)
{
    struct stat st;
    // Checks run in order: directory, owned by root, group exists, group matches, no bits for
    // others. A root-owned directory of the right group with mode 0755 fails the last check as "is
    // open to others (mode 0755)".
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    char text[96];
    if (!S_ISDIR(st.st_mode))
        return "is not a directory";
    if (st.st_uid != 0) {
        snprintf(text, sizeof text, "is not owned by root (uid %u)", static_cast<unsigned>(st.st_uid));
        return text;
    }
    // A missing group is a fault here, not something skipped: without it the group check cannot be
    // made.
    if (log_group() == static_cast<gid_t>(-1))
        return "cannot be checked: the group " KRSH_GROUP " does not exist";
    if (st.st_gid != log_group()) {
        snprintf(text, sizeof text, "group is not " KRSH_GROUP " (gid %u)", static_cast<unsigned>(st.st_gid));
        return text;
    }
    if ((st.st_mode & S_IRWXO) != 0) {
        snprintf(text, sizeof text, "is open to others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    return "";
}

std::string open_failure(int error)
{
    // ELOOP comes from O_NOFOLLOW meeting a link, and ENOTDIR from a non-directory.
    if (error == ELOOP || error == ENOTDIR)
        return "is a link or not a directory";
    return std::string("cannot be opened: ") + strerror(error);
}

// The user's directory of one kind, never through a link: 0 when it is
// open in `out`, 1 when it is missing, -1 with *fault when it is wrong.
int open_user_directory(int kind_dir, const std::string &user, unique_fd &out, std::string *fault)
{
    int fd = openat(kind_dir, user.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 1;
        *fault = open_failure(errno);
        return -1;
    }
    out.reset(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *fault = strerror(errno);
        return -1;
    }
    // The directory may belong to the running account or to root; any other owner is refused.
    if (st.st_uid != getuid() && st.st_uid != 0) {
        char text[64];
        snprintf(text, sizeof text, "belongs to another account (uid %u)", static_cast<unsigned>(st.st_uid));
        *fault = text;
        return -1;
    }
    return 0;
}

int log_failure(const char *format, const char *path, const char *error)
{
    fprintf(stderr, format, path, error);
    return -1;
}

// The row of a file the session has opened. 0, or -1 after logging.
int insert_file_row(session_call &call, recording_file &file, const char *type, int encryption)
{
    // The row is inserted under db_mutex; a row id of 0 means the insert failed.
    std::lock_guard<std::mutex> lock(db_mutex);
    file.row = insert_sshlog(call.serveractivity_id, call.user.id, call.conn->id, call.user_name, type,
                             file.path.c_str(), encryption, call.run_id.c_str());
    if (file.row != 0)
        return 0;
    fprintf(stderr, _("SSH log entry (%s) creation failed: %llu\n"), file.path.c_str(), 0ULL);
    return -1;
}

// Opens one recording of the session with its cipher and its row. 0, or
// -1 after logging why: the session must not run.
int open_recording(session_call &call, recording_file &file, log_kind kind, const std::string &name)
{
    int fd = create_log_file(call.log_dirs, kind, name, false, &file.path);
    if (fd < 0)
        return log_failure(_("SSH log file (%s) creation failed: %s\n"), file.path.c_str(), strerror(errno));
    file.fd.reset(fd);
    // The cipher starts before the row is inserted, so a file whose cipher cannot start gets no
    // row.
    if (call.encrypt && start_recording_cipher(file, call.log_key) != 0)
        return log_failure(_("SSH log file (%s) encryption failed: %s\n"), file.path.c_str(), strerror(errno));
    return insert_file_row(call, file, log_kind_name(kind), call.settings.encrypt_logs);
}

void report_log_error(int rc, const char *which_encrypt, const char *which_write, const char *suffix)
{
    const char *log_error = _("Log error.");
    std::string text = "\r\n";
    text += log_error;
    text += "\r\n";
    // rc -1 means the cipher failed; otherwise the write failed, and errno still holds that
    // write's error.
    terminal_write_all(1, text.data(), text.size());
    if (rc == -1)
        fprintf(stderr, "%s%s", which_encrypt, suffix);
    else
        fprintf(stderr, which_write, errno, strerror(errno));
}

// Final cipher block, then close and end the row. Failures here end the
// process: the recording could not be completed.
void finish_recording(recording_file &file, const char *which_encrypt, const char *which_write, bool final_block)
{
    if (!file.is_open())
        return;
    // The final block is written only when something went through the cipher; the cipher, the file
    // and the row are released even when it is skipped.
    if (final_block && file.cipher && file.written) {
        int rc = file.finish_cipher();
        if (rc != 0) {
            report_log_error(rc, which_encrypt, which_write, ": (2)\n");
            fatal_exit(1, nullptr);
        }
    }
    file.cipher.reset();
    file.fd.reset();
    end_sshlog(file.row);
}

}  // namespace

int derive_recording_key(const key_material &keys, unsigned char key[RECORDING_KEY_SIZE])
{
    unsigned char salt[8];
    // EVP_BytesToKey takes an 8-byte salt, here with SHA-1 and 2 iterations; strnlen keeps an
    // unterminated passphrase from being read past its array. The derived IV is not used.
    memcpy(salt, keys.log_salt, sizeof salt);
    unsigned char iv[EVP_MAX_IV_LENGTH];
    int n = EVP_BytesToKey(EVP_rc4(), EVP_sha1(), salt, reinterpret_cast<const unsigned char *>(keys.log_passphrase),
                           static_cast<int>(strnlen(keys.log_passphrase, sizeof keys.log_passphrase)), 2, key, iv);
    // EVP_BytesToKey returns the key length it produced, so any other length is a failure.
    return n == static_cast<int>(RECORDING_KEY_SIZE) ? 0 : -1;
}

int recording_file::append(const void *data, size_t len)
{
    // A closed file or empty data counts as success without touching the cipher.
    if (!is_open() || len == 0)
        return 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    // Returns -2 for a write failure and -1 for a cipher failure, so callers can word the two
    // apart.
    if (!cipher)
        return write_through(fd.get(), bytes, len) == 0 ? 0 : -2;
    // EVP_EncryptUpdate may write up to one block more than its input, so the buffer has room for
    // it.
    std::vector<unsigned char> out(len + EVP_MAX_BLOCK_LENGTH);
    int outl = 0;
    if (EVP_EncryptUpdate(cipher.get(), out.data(), &outl, bytes, static_cast<int>(len)) != 1)
        return -1;
    // Set as soon as data has gone through the cipher, even if the write below fails; this gates
    // the final block.
    written = true;
    return write_through(fd.get(), out.data(), static_cast<size_t>(outl)) == 0 ? 0 : -2;
}

int recording_file::finish_cipher()
{
    unsigned char out[EVP_MAX_BLOCK_LENGTH];
    int outl = 0;
    if (EVP_EncryptFinal_ex(cipher.get(), out, &outl) != 1)
        return -1;
    return write_through(fd.get(), out, static_cast<size_t>(outl)) == 0 ? 0 : -2;
}

std::string log_name_component(const char *text)
{
    std::string out = text ? text : "";
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        // Slashes, control characters and DEL become '_', so "a/b\n" becomes "a_b_".
        if (c == '/' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    // "." and ".." become "_" and "__" so a component never names the directory itself or its
    // parent.
    if (out == "." || out == "..")
        out.assign(out.size(), '_');
    return out;
}

const char *log_kind_name(log_kind kind)
{
    // Indexed by the enum's value, so this order must be the order of log_kind.
    static const char *const names[LOG_KINDS] = {"input", "full", "output", "copy"};
    return names[static_cast<int>(kind)];
}

int open_log_directories(const char *base, const char *login_name, const std::vector<log_kind> &kinds,
                         log_directories &dirs, std::string *reason)
{
    // The tree is the installation group's: the account's directories are
    // reached, made and given to the group with it.
    group_scope tree_access(group_use::write_log_tree);
    // On any refusal every descriptor already open in dirs is closed, so a failure leaves none
    // open.
    auto refuse = [&](const std::string &path, const std::string &what) {
        *reason = path + ": " + what;
        for (int k = 0; k < LOG_KINDS; ++k)
            dirs.fd[k].reset();
        return -1;
    };
    // The tree itself may be a link (an installation that moved it to
    // another disk): what is checked is the directory reached.
    unique_fd tree(open(base, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!tree)
        return refuse(base, open_failure(errno));
    if (const std::string fault = tree_directory_fault(tree.get()); !fault.empty())
        return refuse(base, fault);
    unique_fd kind_dir[LOG_KINDS];
    for (int k = 0; k < LOG_KINDS; ++k) {
        const char *name = log_kind_name(static_cast<log_kind>(k));
        std::string path = std::string(base) + "/" + name;
        // Every kind's directory is opened and checked, not only the requested ones; O_NOFOLLOW
        // refuses a link at this level.
        kind_dir[k].reset(openat(tree.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!kind_dir[k])
            return refuse(path, open_failure(errno));
        if (const std::string fault = tree_directory_fault(kind_dir[k].get()); !fault.empty())
            return refuse(path, fault);
    }

    // Every existing directory is checked before a missing one is made.
    const std::string user = log_name_component(login_name);
    std::vector<log_kind> missing;
    for (log_kind kind : kinds) {
        int k = static_cast<int>(kind);
        // The path is set for each requested kind before its directory is known to exist, so
        // refusals can name it.
        dirs.path[k] = std::string(base) + "/" + log_kind_name(kind) + "/" + user;
        std::string fault;
        int rc = open_user_directory(kind_dir[k].get(), user, dirs.fd[k], &fault);
        if (rc < 0)
            return refuse(dirs.path[k], fault);
        if (rc > 0)
            missing.push_back(kind);
    }
    for (log_kind kind : missing) {
        int k = static_cast<int>(kind);
        // another session of this user may make it meanwhile: EEXIST is fine
        bool made = mkdirat(kind_dir[k].get(), user.c_str(), 0750) == 0;
        if (!made && errno != EEXIST)
            return refuse(dirs.path[k], std::string("cannot be created: ") + strerror(errno));
        std::string fault;
        // The directory is reopened after being made and gets the same owner check as an existing
        // one.
        int rc = open_user_directory(kind_dir[k].get(), user, dirs.fd[k], &fault);
        if (rc != 0)
            return refuse(dirs.path[k], rc > 0 ? "vanished after it was made" : fault);
        // Only a directory this call made gets its mode and group set; one another session made
        // keeps its own.
        if (made) {
            fchmod(dirs.fd[k].get(), 0750);
            if (log_group() != static_cast<gid_t>(-1))
                (void)!fchown(dirs.fd[k].get(), static_cast<uid_t>(-1), log_group());
        }
    }
    return 0;
}

int create_log_file(const log_directories &dirs, log_kind kind, const std::string &name, bool read_write,
                    std::string *path)
{
    int k = static_cast<int>(kind);
    const std::string &dir = dirs.path[k];
    std::string base = dir + "/" + name;
    // The whole path is cut to 255 bytes. If nothing of the name is left after "dir/", the call
    // fails with ENAMETOOLONG; a kind never opened fails with EBADF. *path is set first so error
    // messages can show it.
    if (base.size() > 255)
        base.resize(255);
    *path = base;
    if (!dirs.has(kind) || base.size() <= dir.size() + 1) {
        errno = dirs.has(kind) ? ENAMETOOLONG : EBADF;
        return -1;
    }
    // O_EXCL with O_NOFOLLOW never reuses or follows an existing name; a taken name moves on to a
    // numbered one.
    int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (read_write ? O_RDWR : (O_WRONLY | O_APPEND));
    int dir_fd = dirs.fd[k].get();
    // the file is made in the group and given to it
    group_scope tree_access(group_use::write_log_tree);
    // skip strips "dir/" so openat gets a name relative to the directory descriptor.
    size_t skip = dir.size() + 1;
    int fd = open_unused_name(
        base, [dir_fd, skip, flags](const char *candidate) { return openat(dir_fd, candidate + skip, flags, 0640); },
        path);
    if (fd >= 0) {
        // fchmod sets 0640 exactly, whatever the umask removed at creation.
        fchmod(fd, 0640);
        if (log_group() != static_cast<gid_t>(-1))
            (void)!fchown(fd, static_cast<uid_t>(-1), log_group());
    }
    return fd;
}

int open_unused_name(const std::string &base, const std::function<int(const char *)> &open_name, std::string *path)
{
    std::string candidate = base;
    for (int n = 1;; ++n) {
        int fd = open_name(candidate.c_str());
        // Tries base, then base.1 up to base.999, 1000 names in all. It stops at the first
        // success, at any error other than EEXIST, or after base.999; *path always gets the last
        // name tried.
        if (fd >= 0 || errno != EEXIST || n > 999) {
            *path = candidate;
            return fd;
        }
        candidate = base + "." + std::to_string(n);
    }
}

int start_recording_cipher(recording_file &file, const unsigned char key[RECORDING_KEY_SIZE])
{
    file.cipher.reset(EVP_CIPHER_CTX_new());
    // A context that cannot be allocated goes to cipher_fatal; RC4 takes no IV.
    if (!file.cipher)
        cipher_fatal();
    if (EVP_EncryptInit_ex(file.cipher.get(), EVP_rc4(), nullptr, key, nullptr) != 1)
        return -1;
    return 0;
}

int open_session_log_directories(session_call &call)
{
    std::vector<log_kind> kinds;
    // Modes 'C' and 'D' record only the copy kind, whatever the log level.
    if (call.mode == 'C' || call.mode == 'D') {
        kinds.push_back(log_kind::copy);
    } else {
        const int level = call.settings.log_ssh;
        // Log level 1 gives input only; 2 gives input and full; 3 or more gives full without
        // input. Full applies only to interactive or virtual sessions, and output depends on the
        // command alone.
        if (level == 1 || level == 2)
            kinds.push_back(log_kind::input);
        if (level >= 2 && (call.interactive() || call.virtual_flag))
            kinds.push_back(log_kind::full);
        if (call.has_command && !call.virtual_flag)
            kinds.push_back(log_kind::output);
    }
    // With nothing to record no directory is opened, and recording counts as available.
    if (kinds.empty())
        return 0;
    std::string reason;
    if (open_log_directories(KRSH_LOG_DIR, call.login_name.c_str(), kinds, call.log_dirs, &reason) == 0)
        return 0;
    fprintf(stderr, "Recording is not available: %s\n", reason.c_str());
    return -1;
}

int open_session_recordings(session_call &call)
{
    const settings_record &st = call.settings;
    // The key is derived once per session into call.log_key; the output file is never encrypted,
    // and its row says 0.
    if (st.log_ssh > 0 && st.encrypt_logs != 0) {
        call.encrypt = true;
        if (derive_recording_key(call.keys, call.log_key) != 0)
            cipher_fatal();
    }
    // a container's files carry its own user and name; the rows the host's id
    const char *ssh_user = call.via_host_node ? call.server.ssh_user : call.user_name;
    const char *server_name = call.server.name;
    std::string user_part = log_name_component(ssh_user);
    std::string server_part = log_name_component(server_name);
    std::string stamp_part = log_name_component(call.stamp);
    // Each part is passed through log_name_component, so the name "user~server~stamp" cannot leave
    // the user's directory.
    std::string recording_name = user_part + "~" + server_part + "~" + stamp_part;

    // Input opens before full; on failure the recordings already open stay open for
    // close_session_recordings.
    if (call.log_dirs.has(log_kind::input) && open_recording(call, call.input_rec, log_kind::input, recording_name) != 0)
        return -1;
    if (call.log_dirs.has(log_kind::full) && open_recording(call, call.full_rec, log_kind::full, recording_name) != 0)
        return -1;

    fflush(stdout);
    int flags = fcntl(1, F_GETFL);
    if (flags < 0 || fcntl(1, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        fputs(_("Could not set stdout in blocking mode\n"), stderr);
        fatal_exit(1, nullptr);
    }

    if (call.log_dirs.has(log_kind::output)) {
        // The output file is named run id, "_", then the recording name, and opened read-write
        // rather than append-only; out_fd then points at it until close_session_recordings sets it
        // back to 1.
        std::string name = log_name_component(call.run_id.c_str()) + "_" + recording_name;
        int fd = create_log_file(call.log_dirs, log_kind::output, name, true, &call.output_file.path);
        if (fd < 0) {
            fprintf(stderr, _("SSH output file (%s) creation failed: %s"), call.output_file.path.c_str(),
                    strerror(errno));
            fputc('\n', stderr);
            return -1;
        }
        call.output_file.fd.reset(fd);
        call.out_fd = fd;
        if (insert_file_row(call, call.output_file, "output", 0) != 0)
            return -1;
    }
    // The command is what the user sent: it goes into the input recording
    // before it can reach the server.
    if (call.has_command && call.input_rec.is_open()) {
        int rc = call.input_rec.append(call.command.data(), call.command.size());
        if (rc != 0) {
            // -1 is a cipher failure and -2 a write failure with errno from the write, as append
            // returns them.
            if (rc == -1)
                fprintf(stderr, "%s: (1)\n", _("Could not encrypt SSH input log"));
            else
                fprintf(stderr, _("Could not write to SSH input log: (%d) %s\n"), errno, strerror(errno));
            return -1;
        }
    }
    return 0;
}

bool record_input(session_call &call, const char *data, size_t len)
{
    if (!call.input_rec.is_open())
        return true;
    int rc = call.input_rec.append(data, len);
    if (rc == 0)
        return true;
    report_log_error(rc, _("Could not encrypt SSH input log"), _("Could not write to SSH input log: (%d) %s\n"),
                     ": (1)\n");
    return false;
}

bool record_output(session_call &call, const char *data, size_t len)
{
    if (!call.full_rec.is_open())
        return true;
    int rc = call.full_rec.append(data, len);
    if (rc == 0)
        return true;
    report_log_error(rc, _("Could not encrypt SSH output log"), _("Could not write to SSH output log: (%d) %s\n"),
                     ": (1)\n");
    return false;
}

int recording_failed(session_call &call)
{
    // Sets the end status and returns SESSION_RECORDING_ERROR.
    call.end_status = _("FAILED: Recording failed");
    // what the server still sends is not kept: the end need not wait for it
    call.stop_seen = true;
    return SESSION_RECORDING_ERROR;
}

int output_file_failed(session_call &call, int error)
{
    char msg[512];
    snprintf(msg, sizeof msg, _("Error writing to output file: (%d) %s"), error, strerror(error));
    fprintf(stderr, "%s\n", msg);
    // The note for the replay is added only on the first failure; every failure is still printed
    // to stderr.
    if (!call.output_failed)
        call.output_note += std::string("\r\n") + msg + "\r\n";
    call.output_failed = true;
    return recording_failed(call);
}

void finish_session_recordings(session_call &call)
{
    finish_recording(call.input_rec, _("Could not encrypt SSH input log"),
                     _("Could not write to SSH input log: (%d) %s\n"), true);
    finish_recording(call.full_rec, _("Could not encrypt SSH output log"),
                     _("Could not write to SSH output log: (%d) %s\n"), true);
}

void close_session_recordings(session_call &call, bool failure)
{
    finish_recording(call.input_rec, _("Could not encrypt SSH input log"),
                     _("Could not write to SSH input log: (%d) %s\n"), true);
    // After a failure the full recording gets no final block, while the input recording always
    // gets one.
    finish_recording(call.full_rec, _("Could not encrypt SSH output log"),
                     _("Could not write to SSH output log: (%d) %s\n"), !failure);
    // Only this path closes the output file and ends its row, under db_mutex as at its insert.
    if (call.output_file.is_open()) {
        call.output_file.fd.reset();
        call.out_fd = 1;
        std::lock_guard<std::mutex> lock(db_mutex);
        end_sshlog(call.output_file.row);
    }
}
