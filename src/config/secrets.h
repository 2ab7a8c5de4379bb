// Installation key material and the decryption of stored secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct key_material {
    char log_passphrase[40];
    char log_salt[40];
    char field_private_key[8192];
    char field_key_passphrase[40];
    char node_name[11];
    // base 64 text of the 16-byte AES key of kr.conf passwords
    char config_key[25];
};

extern key_material log_key_material;

// Reads KRSH_KEYS_FILE (same line syntax as kr.conf). 0; -1 when the file
// is missing, unreadable or empty; -2 for an unknown item or a line that
// is wrong. *cause (optional) names the file, line and reason.
int load_key_material(std::string *cause = nullptr);
int load_key_material_from(const char *path, std::string *cause = nullptr);

// The gateway's own private key (KRSH_ID_KEY), read once at start-up
// with the installation's group and handed to libssh2 from memory, so
// that no later open of it happens with the group. A missing file leaves
// the installation without a key: 0 and an empty key; so does one that
// cannot be read, with gateway_key_problem() saying why. -1 when others
// may read it or an account other than root may write it; *cause
// (optional) says why.
int load_gateway_key(std::string *cause = nullptr);
int load_gateway_key_from(const char *path, std::string *cause = nullptr);
// The key's text, empty when there is none.
const std::string &gateway_private_key();
// Why the key file is there but not offered ("" when it is, or when there
// is none): the path and the reason, for the error log.
const std::string &gateway_key_problem();

int rsa_decrypt_field(const char *field, char *out, size_t outsize);
int pem_passphrase_cb(char *buf, int size, int rwflag, void *userdata);

// The two markers that loaders store for a stored secret: "{EMPTY}" for an
// empty column, "{ERROR}" for one that does not decrypt (as rendered by the
// message catalogue).
const char *marker_empty();
const char *marker_error();
// True when a credential holds a usable value: not empty and not one of the
// two markers. Everything that authenticates with a secret asks this.
bool credential_usable(std::string_view value);

// SHA-1 of a text as 40 lowercase hex digits and a NUL: the form in which
// codes and commands are hashed before crypt(3). false when the digest
// fails. The digest bytes are wiped; `hex` is the caller's to wipe.
bool sha1_hex(std::string_view text, char (&hex)[41]);
