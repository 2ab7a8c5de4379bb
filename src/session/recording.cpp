#include "session/recording.h"

#include "common/i18n.h"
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
    static const gid_t gid = [] {
        struct group *g = getgrnam(KRSH_GROUP);
        return g ? g->gr_gid : static_cast<gid_t>(-1);
    }();
    return gid;
}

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

void log_fatal(const char *format, const char *path, const char *error)
{
    fprintf(stderr, format, path, error);
    fatal_exit(1, nullptr);
}

// Opens one recording of the session with its cipher and its row; every
// failure ends the process, a session never runs unrecorded.
void open_recording(session_call &call, recording_file &file, const char *kind, const std::string &name)
{
    std::string dir = log_directory_path(kind, call.login_name.c_str());
    if (int error = make_log_directory(dir); error != 0)
        log_fatal(_("SSH log directory (%s) creation failed: %s\n"), dir.c_str(), strerror(error));
    int fd = create_log_file(dir, name, false, &file.path);
    if (fd < 0)
        log_fatal(_("SSH log file (%s) creation failed: %s\n"), file.path.c_str(), strerror(errno));
    file.fd.reset(fd);
    if (call.encrypt && start_recording_cipher(file, call.log_key) != 0)
        log_fatal(_("SSH log file (%s) encryption failed: %s\n"), file.path.c_str(), strerror(errno));
    std::lock_guard<std::mutex> lock(db_mutex);
    file.row = insert_sshlog(call.serveractivity_id, call.user.id, call.conn->id, call.user_name, kind,
                             file.path.c_str(), call.settings.encrypt_logs, call.run_id.c_str());
    if (file.row == 0) {
        fprintf(stderr, _("SSH log entry (%s) creation failed: %llu\n"), file.path.c_str(), 0ULL);
        fatal_exit(1, nullptr);
    }
}

void report_log_error(int rc, const char *which_encrypt, const char *which_write, const char *suffix)
{
    const char *log_error = _("Log error.");
    std::string text = "\r\n";
    text += log_error;
    text += "\r\n";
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
    memcpy(salt, keys.log_salt, sizeof salt);
    unsigned char iv[EVP_MAX_IV_LENGTH];
    int n = EVP_BytesToKey(EVP_rc4(), EVP_sha1(), salt, reinterpret_cast<const unsigned char *>(keys.log_passphrase),
                           static_cast<int>(strnlen(keys.log_passphrase, sizeof keys.log_passphrase)), 2, key, iv);
    return n == static_cast<int>(RECORDING_KEY_SIZE) ? 0 : -1;
}

int recording_file::append(const void *data, size_t len)
{
    if (!is_open() || len == 0)
        return 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (!cipher)
        return write_through(fd.get(), bytes, len) == 0 ? 0 : -2;
    std::vector<unsigned char> out(len + EVP_MAX_BLOCK_LENGTH);
    int outl = 0;
    if (EVP_EncryptUpdate(cipher.get(), out.data(), &outl, bytes, static_cast<int>(len)) != 1)
        return -1;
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
        if (c == '/' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    if (out == "." || out == "..")
        out.assign(out.size(), '_');
    return out;
}

std::string log_directory_path(const char *kind, const char *login_name)
{
    char dir[256];
    snprintf(dir, sizeof dir, "%s/%s/%s", KRSH_LOG_DIR, kind, log_name_component(login_name).c_str());
    return dir;
}

int make_log_directory(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return 0;
    if (mkdir(dir.c_str(), 0750) != 0)
        // another session of this user made it meanwhile: EEXIST is fine
        return errno == EEXIST ? 0 : errno;
    chmod(dir.c_str(), 0750);
    if (log_group() != static_cast<gid_t>(-1))
        (void)!chown(dir.c_str(), static_cast<uid_t>(-1), log_group());
    return 0;
}

int create_log_file(const std::string &dir, const std::string &name, bool read_write, std::string *path)
{
    std::string base = dir + "/" + name;
    if (base.size() > 255)
        base.resize(255);
    int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (read_write ? O_RDWR : (O_WRONLY | O_APPEND));
    std::string candidate = base;
    for (int n = 1;; ++n) {
        int fd = open(candidate.c_str(), flags, 0640);
        if (fd >= 0) {
            fchmod(fd, 0640);
            if (log_group() != static_cast<gid_t>(-1))
                (void)!fchown(fd, static_cast<uid_t>(-1), log_group());
            *path = candidate;
            return fd;
        }
        if (errno != EEXIST || n > 999) {
            *path = candidate;
            return -1;
        }
        candidate = base + "." + std::to_string(n);
    }
}

int start_recording_cipher(recording_file &file, const unsigned char key[RECORDING_KEY_SIZE])
{
    file.cipher.reset(EVP_CIPHER_CTX_new());
    if (!file.cipher)
        cipher_fatal();
    if (EVP_EncryptInit_ex(file.cipher.get(), EVP_rc4(), nullptr, key, nullptr) != 1)
        return -1;
    return 0;
}

int open_session_recordings(session_call &call)
{
    const settings_record &st = call.settings;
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
    std::string recording_name = user_part + "~" + server_part + "~" + stamp_part;

    if (st.log_ssh == 1 || st.log_ssh == 2)
        open_recording(call, call.input_rec, "input", recording_name);
    if (st.log_ssh >= 2 && (call.interactive() || call.virtual_flag))
        open_recording(call, call.full_rec, "full", recording_name);

    fflush(stdout);
    int flags = fcntl(1, F_GETFL);
    if (flags < 0 || fcntl(1, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        fputs(_("Could not set stdout in blocking mode\n"), stderr);
        fatal_exit(1, nullptr);
    }

    if (call.has_command && !call.virtual_flag) {
        std::string dir = log_directory_path("output", call.login_name.c_str());
        if (int error = make_log_directory(dir); error != 0)
            log_fatal(_("SSH output directory (%s) creation failed: %s"), dir.c_str(), strerror(error));
        std::string name = log_name_component(call.run_id.c_str()) + "_" + recording_name;
        int fd = create_log_file(dir, name, true, &call.output_file.path);
        if (fd < 0) {
            fprintf(stderr, _("SSH output file (%s) creation failed: %s"), call.output_file.path.c_str(),
                    strerror(errno));
            fatal_exit(1, nullptr);
        }
        call.output_file.fd.reset(fd);
        call.out_fd = fd;
        std::lock_guard<std::mutex> lock(db_mutex);
        call.output_file.row = insert_sshlog(call.serveractivity_id, call.user.id, call.conn->id, call.user_name,
                                             "output", call.output_file.path.c_str(), 0, call.run_id.c_str());
        if (call.output_file.row == 0) {
            fprintf(stderr, _("SSH log entry (%s) creation failed: %llu\n"), call.output_file.path.c_str(), 0ULL);
            fatal_exit(1, _("Log error."));
        }
    }
    // The command is what the user sent: it goes into the input recording.
    if (call.has_command && call.input_rec.is_open()) {
        int rc = call.input_rec.append(call.command.data(), call.command.size());
        if (rc != 0) {
            if (rc == -1)
                fprintf(stderr, "%s: (1)\n", _("Could not encrypt SSH input log"));
            else
                fprintf(stderr, _("Could not write to SSH input log: (%d) %s\n"), errno, strerror(errno));
            fatal_exit(1, _("Log error."));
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
    finish_recording(call.full_rec, _("Could not encrypt SSH output log"),
                     _("Could not write to SSH output log: (%d) %s\n"), !failure);
    if (call.output_file.is_open()) {
        call.output_file.fd.reset();
        call.out_fd = 1;
        std::lock_guard<std::mutex> lock(db_mutex);
        end_sshlog(call.output_file.row);
    }
}
