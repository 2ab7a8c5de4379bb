// The files a server session leaves under the log directory: the input
// and full recordings (optionally RC4-encrypted), the output file of a
// multi-server command and the status file of a copy, each with its
// sshlogs row.
#pragma once

#include "config/secrets.h"
#include "db/activity.h"
#include "session/ssh_owners.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

constexpr size_t RECORDING_KEY_SIZE = 16;

// The RC4 key of a session's recordings, derived from the installation's
// log pass phrase and the first 8 bytes of its salt.
int derive_recording_key(const key_material &keys, unsigned char key[RECORDING_KEY_SIZE]);

// One file under the log directory.
struct recording_file {
    unique_fd fd;
    unique_cipher_ctx cipher;  // set when the file is encrypted
    bool written = false;      // something went through the cipher
    row_id row = 0;
    std::string path;

    bool is_open() const { return static_cast<bool>(fd); }
    // Appends bytes (through the cipher when there is one), written through
    // at once. 0; -1 the cipher failed; -2 the write failed (errno set).
    int append(const void *data, size_t len);
    // Writes what the cipher still holds. 0, -1 or -2 as append.
    int finish_cipher();
};

// Replaces what may not appear in one component of a file name: '/' and
// control bytes become '_'.
std::string log_name_component(const char *text);

// The kinds of file, each in a directory of its own under the log tree.
enum class log_kind { input, full, output, copy };
constexpr int LOG_KINDS = 4;
// The kind's directory name and sshlogs type word.
const char *log_kind_name(log_kind kind);

// The user's directories of the kinds that one session writes into.
struct log_directories {
    unique_fd fd[LOG_KINDS];
    std::string path[LOG_KINDS];

    bool has(log_kind kind) const { return static_cast<bool>(fd[static_cast<int>(kind)]); }
};

// Opens the user's directory of each kind in `kinds` under the log tree at
// `base`. The tree and its four kind directories must be real directories
// owned by root and the installation's group with no access for others:
// then a recorded user reaches nothing in it but through the shell. The
// user's directory is never reached through a link and must belong to the
// user or root; a missing one is created (0750), and nothing is created
// unless every check passed. 0, or -1 with the directory and what is wrong
// with it in *reason.
int open_log_directories(const char *base, const char *login_name, const std::vector<log_kind> &kinds,
                         log_directories &dirs, std::string *reason);

// Opens the first name that is not taken: `base`, then base.1, base.2,
// ... base.999, each with `open_name`, which must fail with EEXIST for a
// taken name. The descriptor, or -1 with errno set; *path gets the name
// used (or the last one tried).
int open_unused_name(const std::string &base, const std::function<int(const char *)> &open_name, std::string *path);

// Creates a new file `name` in the user's directory of `kind`, never
// following a link and never reusing an existing file: a taken name gets
// ".1", ".2", ... appended. read_write: opened for reading and writing,
// else write-only append. The descriptor, or -1 with errno set; *path gets
// the name used.
int create_log_file(const log_directories &dirs, log_kind kind, const std::string &name, bool read_write,
                    std::string *path);

// Sets up RC4 encryption of `file` with `key`. 0, or -1 when the cipher
// cannot be initialised (a missing context ends the process).
int start_recording_cipher(recording_file &file, const unsigned char key[RECORDING_KEY_SIZE]);
