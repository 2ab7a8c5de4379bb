#include "config/kr_conf.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/openssl_owners.h"
#include "common/text.h"
#include "common/term.h"
#include "config/conf_lines.h"
#include "config/secrets.h"
#include "config/wiped.h"
#include "paths.h"

db_configuration db_config;
std::vector<std::string> db_config_skipped;
std::vector<std::string> db_config_taken;

namespace {

constexpr std::size_t conf_buffer_size = 8192;
constexpr std::size_t max_envelope_text = 4095;
constexpr std::size_t envelope_header = 48;  // IV, then 32 bytes nobody reads
constexpr std::size_t aes_key_size = 16;

// The kr.conf password key when kr.keys names none. Kept in pieces so that
// the whole base 64 text does not sit in the binary as one string.
constexpr char key_piece_1[] = "Nmxmj0Lx";
constexpr char key_piece_2[] = "20Mks3Kn";
constexpr char key_piece_3[] = "qJBRtg==";

void set_defaults()
{
    db_config = db_configuration{};
    set_field(db_config.db_host, "localhost");
    db_config.mysql_ssl_verify = 'n';
    db_config.mysql_encrypt = 'n';
    db_config.db_port = 3306;
    db_config.cver = 1;
    db_config.cookie_expiration = 7200;
}

// atoi without its undefined overflow: blanks, a sign, leading digits.
int leading_int(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13)))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// MariaDB's limit on the length of a table name, and the longest name of a
// table krsh reads or writes, which the prefix goes before.
constexpr std::size_t max_table_name = 64;
constexpr std::size_t longest_table_name = sizeof "usergroup_servergroup_sshuser" - 1;
static_assert(sizeof db_config.db_prefix - 1 + longest_table_name <= max_table_name,
              "a prefix of the whole field's width must leave every table name within the database's limit");

// The prefix stands inside the backquotes of every table name: a backquote
// would end the name there, and a control character is no part of any.
bool prefix_is_safe(const char *prefix)
{
    for (const char *p = prefix; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '`' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// "yes..." sets the flag; "no..." leaves it (an earlier yes stays). Any
// other word is refused: it would leave TLS off although it was asked for.
conf_answer take_flag(char &flag, std::string_view key, std::string_view value)
{
    if (value.starts_with("yes"))
        flag = 'y';
    else if (!value.starts_with("no"))
        return conf_refused(quoted_key(key) + " takes yes or no");
    return conf_taken();
}

template <std::size_t N>
conf_answer take_text(char (&field)[N], std::string_view value)
{
    set_field(field, value);
    return conf_taken();
}

conf_answer take_password(std::string_view value)
{
    if (static_cast<unsigned>(db_config.cver) <= 1)
        return take_text(db_config.db_pass, value);
    std::string envelope(value);
    if (decrypt_config_password(db_config.db_pass, sizeof db_config.db_pass, envelope.c_str()) < 0)
        return conf_refused(quoted_key("db_pass") + " could not be decrypted");
    return conf_taken();
}

conf_answer take_port(std::string_view value)
{
    if (!all_digits(value))
        return take_text(db_config.db_socket, value);
    db_config.db_port = leading_int(value);
    return conf_taken();
}

struct known_key {
    std::string_view name;
    conf_answer (*take)(std::string_view value);
};

const known_key known_keys[] = {
    {"cver",
     [](std::string_view v) {
         db_config.cver = leading_int(v);
         return conf_taken();
     }},
    {"db_host", [](std::string_view v) { return take_text(db_config.db_host, v); }},
    {"db_user", [](std::string_view v) { return take_text(db_config.db_user, v); }},
    {"db_pass", take_password},
    {"db_name", [](std::string_view v) { return take_text(db_config.db_name, v); }},
    {"db_prefix",
     [](std::string_view v) {
         take_text(db_config.db_prefix, v);
         if (!prefix_is_safe(db_config.db_prefix))
             return conf_refused(quoted_key("db_prefix") + " takes no backquote and no control character");
         return conf_taken();
     }},
    {"db_port", take_port},
    {"mysql_ssl_key", [](std::string_view v) { return take_text(db_config.mysql_ssl_key, v); }},
    {"mysql_ssl_cert", [](std::string_view v) { return take_text(db_config.mysql_ssl_cert, v); }},
    {"mysql_ssl_ca", [](std::string_view v) { return take_text(db_config.mysql_ssl_ca, v); }},
    {"mysql_ssl_capath", [](std::string_view v) { return take_text(db_config.mysql_ssl_capath, v); }},
    {"mysql_ssl_cipher", [](std::string_view v) { return take_text(db_config.mysql_ssl_cipher, v); }},
    {"mysql_ssl_verify", [](std::string_view v) { return take_flag(db_config.mysql_ssl_verify, "mysql_ssl_verify", v); }},
    {"mysql_encrypt", [](std::string_view v) { return take_flag(db_config.mysql_encrypt, "mysql_encrypt", v); }},
    {"cookie_expiration",
     [](std::string_view v) {
         int seconds = leading_int(v);
         if (seconds > 0)
             db_config.cookie_expiration = seconds;
         return conf_taken();
     }},
};

// kr.conf is also written by what installs the web panel: a line that
// carries no setting krsh knows is skipped, and only named in the log.
conf_answer take_item(std::string_view key, std::string_view value)
{
    for (const known_key &k : known_keys) {
        if (k.name != key)
            continue;
        if (value.empty())
            return conf_skipped(key_without_value(key));
        conf_answer answer = k.take(value);
        if (answer.what == conf_answer::outcome::taken)
            db_config_taken.push_back(std::string(key) + " " + (key == "db_pass" ? "********" : std::string(value)));
        return answer;
    }
    return conf_skipped(no_known_key(value));
}

// the required values that are empty, as "db_user, db_pass"
std::string missing_required()
{
    std::string missing;
    for (auto [name, value] : {std::pair{"db_user", db_config.db_user}, std::pair{"db_pass", db_config.db_pass},
                               std::pair{"db_name", db_config.db_name}}) {
        if (value[0] == '\0')
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    return missing;
}

}  // namespace

int load_db_configuration(std::string *cause)
{
    return load_db_configuration_from(KRSH_CONF_FILE, cause);
}

int load_db_configuration_from(const char *path, std::string *cause)
{
    if (cause)
        cause->clear();
    set_defaults();
    db_config_skipped.clear();
    db_config_taken.clear();
    int rc = read_conf_file(path, conf_buffer_size, take_item, cause, &db_config_skipped);
    if (rc == 0) {
        std::string missing = missing_required();
        if (!missing.empty()) {
            if (cause)
                *cause = std::string(path) + ": db_user, db_pass and db_name are required; missing: " + missing;
            rc = -2;
        }
    }
    if (rc == -2)
        fputs("Error loading db configuration.", stderr);
    return rc;
}

int decrypt_config_password(char *dest, size_t dest_size, const char *value)
{
    size_t value_len = strnlen(value, max_envelope_text + 1);
    if (value_len > max_envelope_text) {
        fputs("ERROR 0986-2\n", stderr);
        return -1;
    }

    wiped_buffer<char> key_text(sizeof log_key_material.config_key);
    if (log_key_material.config_key[0] != '\0') {
        safe_strncpy(key_text.data(), log_key_material.config_key, key_text.size());
    } else {
        safe_strncpy(key_text.data(), key_piece_1, key_text.size());
        safe_strncat(key_text.data(), key_piece_2, key_text.size());
        safe_strncat(key_text.data(), key_piece_3, key_text.size());
    }
    // 24 base 64 characters decode to at most 18 bytes
    wiped_buffer<unsigned char> key(32);
    size_t key_len = 0;
    if (base64_decode(key_text.data(), strlen(key_text.data()), key.data(), &key_len) != 0) {
        fputs("ERROR 0975-1\n", stderr);
        return -3;
    }
    // A shorter key would leave AES reading bytes that are not key.
    if (key_len != aes_key_size) {
        fputs("ERROR 0976-1\n", stderr);
        return -2;
    }

    wiped_buffer<unsigned char> envelope((max_envelope_text / 4) * 3 + 1);
    size_t envelope_len = 0;
    if (base64_decode(value, value_len, envelope.data(), &envelope_len) != 0) {
        fputs("ERROR 0985-1\n", stderr);
        return -5;
    }

    // A short envelope has no ciphertext; the cipher then fails on the
    // missing block like on any other damaged envelope. The buffer is zero
    // filled and longer than the header, so the IV read stays inside it.
    size_t ct_len = envelope_len > envelope_header ? envelope_len - envelope_header : 0;
    wiped_buffer<unsigned char> plain(ct_len + 32);
    int n = aes128cbc_decrypt(envelope.data() + envelope_header, static_cast<int>(ct_len), key.data(),
                              envelope.data(), plain.data());
    if (static_cast<size_t>(n) >= dest_size) {
        fputs("ERROR 0987-1\n", stderr);
        return -6;
    }
    memcpy(dest, plain.data(), static_cast<size_t>(n));
    dest[n] = '\0';
    return n;
}

int aes128cbc_decrypt(const unsigned char *ct, int len, const unsigned char *key, const unsigned char *iv,
                      unsigned char *out)
{
    unique_cipher_ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        cipher_fatal();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1)
        cipher_fatal();
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &n, ct, len) != 1)
        cipher_fatal();
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
        cipher_fatal();
    return n + tail;
}

void cipher_fatal()
{
    ERR_print_errors_fp(stderr);
    fatal_exit(1, "Cipher context error");
}
