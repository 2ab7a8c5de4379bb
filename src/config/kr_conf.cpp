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

#include "common/openssl_owners.h"
#include "common/text.h"
#include "common/term.h"
#include "config/conf_lines.h"
#include "config/secrets.h"
#include "config/wiped.h"
#include "paths.h"

db_configuration db_config;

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

// A whole number, with blanks around it and a sign allowed.
bool whole_number(std::string_view s)
{
    std::size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return false;
    std::size_t last = s.find_last_not_of(' ');
    s = s.substr(first, last - first + 1);
    if (s[0] == '+' || s[0] == '-')
        s.remove_prefix(1);
    return all_digits(s);
}

// The prefix is pasted into every statement, so it may only hold name
// characters.
bool prefix_is_safe(const char *prefix)
{
    for (const char *p = prefix; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// yes sets the flag; no leaves it (an earlier yes stays)
std::string take_flag(char &flag, std::string_view key, std::string_view value)
{
    if (value.starts_with("yes"))
        flag = 'y';
    else if (!value.starts_with("no"))
        return quoted_key(key) + " takes yes or no";
    return "";
}

std::string take_item(std::string_view key, std::string_view value)
{
    if (key == "cver") {
        if (!whole_number(value))
            return quoted_key(key) + " takes a number";
        db_config.cver = leading_int(value);
    } else if (key == "db_host") {
        set_field(db_config.db_host, value);
    } else if (key == "db_user") {
        set_field(db_config.db_user, value);
    } else if (key == "db_pass") {
        if (static_cast<unsigned>(db_config.cver) <= 1) {
            set_field(db_config.db_pass, value);
        } else {
            std::string envelope(value);
            if (decrypt_config_password(db_config.db_pass, sizeof db_config.db_pass, envelope.c_str()) < 0)
                return quoted_key(key) + " could not be decrypted";
        }
    } else if (key == "db_name") {
        set_field(db_config.db_name, value);
    } else if (key == "db_prefix") {
        set_field(db_config.db_prefix, value);
        if (!prefix_is_safe(db_config.db_prefix))
            return quoted_key(key) + " takes only letters, digits and _";
    } else if (key == "db_port") {
        if (all_digits(value))
            db_config.db_port = leading_int(value);
        else
            set_field(db_config.db_socket, value);
    } else if (key == "mysql_ssl_key") {
        set_field(db_config.mysql_ssl_key, value);
    } else if (key == "mysql_ssl_cert") {
        set_field(db_config.mysql_ssl_cert, value);
    } else if (key == "mysql_ssl_ca") {
        set_field(db_config.mysql_ssl_ca, value);
    } else if (key == "mysql_ssl_capath") {
        set_field(db_config.mysql_ssl_capath, value);
    } else if (key == "mysql_ssl_cipher") {
        set_field(db_config.mysql_ssl_cipher, value);
    } else if (key == "mysql_ssl_verify") {
        return take_flag(db_config.mysql_ssl_verify, key, value);
    } else if (key == "mysql_encrypt") {
        return take_flag(db_config.mysql_encrypt, key, value);
    } else if (key == "cookie_expiration") {
        if (!whole_number(value))
            return quoted_key(key) + " takes a number";
        int seconds = leading_int(value);
        if (seconds > 0)
            db_config.cookie_expiration = seconds;
    } else {
        return "unknown key " + quoted_key(key);
    }
    return "";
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
    int rc = read_conf_file(path, conf_buffer_size, take_item, cause);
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
