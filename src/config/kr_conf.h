// kr.conf: where and how to reach the product database.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct db_configuration {
    char db_host[101];
    char db_user[33];
    char db_pass[257];
    char db_name[101];
    char db_prefix[11];
    char db_socket[256];
    char mysql_ssl_key[256];
    char mysql_ssl_cert[256];
    char mysql_ssl_ca[256];
    char mysql_ssl_capath[256];
    char mysql_ssl_cipher[256];
    char mysql_ssl_verify;
    char mysql_encrypt;
    int db_port;
    int cver;
    int cookie_expiration;
};

// Filled once on the main thread before any other thread exists.
extern db_configuration db_config;
// The lines of kr.conf that were skipped, each as "<path> line N: why,
// skipped", for the error log once it is open. Filled with db_config.
extern std::vector<std::string> db_config_skipped;
// The lines of kr.conf that krsh took, in file order, each as "key value"
// with db_pass's value masked: what `krsh -i` shows. Nothing of a line
// skipped (a password pasted on a line of its own) is kept. Filled with
// db_config.
extern std::vector<std::string> db_config_taken;

// 0; -1 file missing, unreadable or empty; -2 a line refused (one ending
// in a carriage return, a password that does not decrypt, a TLS flag
// that is neither yes nor no, a table prefix that cannot stand inside a
// quoted table name) or a required value missing. Lines that carry no
// setting krsh knows (unknown keys, keys without a value, lone words) are
// skipped. *cause (optional) names the file and, for a line, its number
// and the reason.
int load_db_configuration(std::string *cause = nullptr);
// The same, from another file (tests; the shell itself reads only
// KRSH_CONF_FILE).
int load_db_configuration_from(const char *path, std::string *cause = nullptr);

int decrypt_config_password(char *dest, size_t dest_size, const char *value);
int aes128cbc_decrypt(const unsigned char *ct, int len, const unsigned char *key,
                      const unsigned char *iv, unsigned char *out);
[[noreturn]] void cipher_fatal();
