// The files a server session leaves under the log directory: the input
// and full recordings (optionally RC4-encrypted), the output file of a
// multi-server command and the status file of a copy, each with its
// sshlogs row.
#pragma once

#include "config/secrets.h"
#include "db/activity.h"
#include "session/ssh_owners.h"

#include <cstddef>
#include <string>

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

// The per-user directory of a kind ("input", "full", "output", "copy").
std::string log_directory_path(const char *kind, const char *login_name);
// Creates it when missing (only this last level; the kind's directory must
// exist). 0, or the errno of the failure.
int make_log_directory(const std::string &dir);

// Creates a new file `name` in `dir`, never following a link and never
// reusing an existing file: a taken name gets ".1", ".2", ... appended.
// read_write: opened for reading and writing, else write-only append.
// The descriptor, or -1 with errno set; *path gets the name used.
int create_log_file(const std::string &dir, const std::string &name, bool read_write, std::string *path);

// Sets up RC4 encryption of `file` with `key`. 0, or -1 when the cipher
// cannot be initialised (a missing context ends the process).
int start_recording_cipher(recording_file &file, const unsigned char key[RECORDING_KEY_SIZE]);
