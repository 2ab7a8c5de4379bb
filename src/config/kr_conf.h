// kr.conf: where and how to reach the product database.
#pragma once

#include <cstddef>
#include <string>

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

// 0; -1 file missing, unreadable or empty; -2 a line that is wrong (an
// unknown key, a key without a value, a value of the wrong kind, a table
// prefix that is not letters, digits and '_') or a required value missing.
// *cause (optional) names the file and, for -2, the line and the reason.
int load_db_configuration(std::string *cause = nullptr);
// The same, from another file (tests; the shell itself reads only
// KRSH_CONF_FILE).
int load_db_configuration_from(const char *path, std::string *cause = nullptr);

int decrypt_config_password(char *dest, size_t dest_size, const char *value);
int aes128cbc_decrypt(const unsigned char *ct, int len, const unsigned char *key,
                      const unsigned char *iv, unsigned char *out);
[[noreturn]] void cipher_fatal();
