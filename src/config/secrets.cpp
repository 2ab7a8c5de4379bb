#include "config/secrets.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/i18n.h"
#include "common/openssl_owners.h"
#include "common/text.h"
#include "config/conf_lines.h"
#include "config/wiped.h"
#include "paths.h"

key_material log_key_material;

namespace {

// The OpenSSH text of an RSA key of 16384 bits is under 13 KB.
constexpr std::size_t gateway_key_buffer_size = 16384;

std::string &gateway_key_text()
{
    static std::string text;
    return text;
}

std::string &gateway_key_note()
{
    static std::string note;
    return note;
}

// A base 64 PEM key alone is 2.4-3.5 KB on one line.
constexpr std::size_t keys_buffer_size = 16384;
constexpr std::size_t key_buffer_size = 8200;
// Stored fields hold at most eight 2048-bit blocks; 2732 base 64
// characters are the most that can encode them.
constexpr std::size_t max_field_bytes = 2048;
constexpr std::size_t max_field_text = 2732;

struct known_item {
    std::string_view name;
    void (*take)(std::string_view value);
};

const known_item known_items[] = {
    {"log_passphrase", [](std::string_view v) { set_field(log_key_material.log_passphrase, v); }},
    {"log_salt", [](std::string_view v) { set_field(log_key_material.log_salt, v); }},
    {"field_private_key", [](std::string_view v) { set_field(log_key_material.field_private_key, v); }},
    {"field_key_passphrase", [](std::string_view v) { set_field(log_key_material.field_key_passphrase, v); }},
    {"node_name", [](std::string_view v) { set_field(log_key_material.node_name, v); }},
    {"config_key", [](std::string_view v) { set_field(log_key_material.config_key, v); }},
};

// The installation's own file: a line it cannot take is refused. The
// refusal reaches every user's terminal and log: it names an item of the
// file's own, never other text of it (a pass phrase or a line of a key).
conf_answer take_item(std::string_view key, std::string_view value)
{
    for (const known_item &k : known_items) {
        if (k.name != key)
            continue;
        if (value.empty())
            return conf_refused(key_without_value(key));
        k.take(value);
        return conf_taken();
    }
    return conf_refused(no_known_key(value));
}

// Reports a failure; the OpenSSL error queue is emptied so that a later,
// unrelated failure does not print this one's reasons.
int fail(const char *text)
{
    ERR_clear_error();
    fputs(text, stderr);
    return -1;
}

unique_pkey read_field_key()
{
    wiped_buffer<unsigned char> pem(key_buffer_size);
    size_t pem_len = 0;
    const char *text = log_key_material.field_private_key;
    if (base64_decode(text, strnlen(text, sizeof log_key_material.field_private_key), pem.data(), &pem_len) != 0) {
        fail("ERROR 4190: key error\n");
        return nullptr;
    }
    unique_bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem_len)));
    if (!bio) {
        fail("ERROR 4191: key error\n");
        return nullptr;
    }
    unique_pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_passphrase_cb, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        fail("ERROR 4192: key error\n");
        return nullptr;
    }
    return key;
}

unique_pkey_ctx oaep_context(EVP_PKEY *key)
{
    unique_pkey_ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
        return nullptr;
    return ctx;
}

}  // namespace

int load_key_material(std::string *cause)
{
    return load_key_material_from(KRSH_KEYS_FILE, cause);
}

int load_key_material_from(const char *path, std::string *cause)
{
    if (cause)
        cause->clear();
    log_key_material = key_material{};
    return read_conf_file(path, keys_buffer_size, take_item, cause);
}

int load_gateway_key(std::string *cause)
{
    return load_gateway_key_from(KRSH_ID_KEY, cause);
}

int load_gateway_key_from(const char *path, std::string *cause)
{
    std::string &text = gateway_key_text();
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    gateway_key_note().clear();
    if (cause)
        cause->clear();
    struct stat st {};
    if (stat(path, &st) != 0 && errno == ENOENT)
        return 0;
    wiped_buffer<char> buf(gateway_key_buffer_size);
    std::string why;
    ssize_t n = read_installed_file(path, buf.data(), buf.size(), &why);
    if (n >= 0) {
        text.assign(buf.data(), static_cast<std::size_t>(n));
        return 0;
    }
    // A key that others may read, or that an account other than root may
    // write, is refused as OpenSSH refuses it, also when krsh itself cannot
    // read it. One that only krsh cannot read (ssh-keygen's root:root
    // 0600) costs the logins that need it, not every login.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string fault = installed_file_fault(path, st);
        if (!fault.empty()) {
            if (cause)
                *cause = fault;
            return -1;
        }
    }
    gateway_key_note() = why + ": the gateway's key is not offered to servers";
    return 0;
}

const std::string &gateway_private_key()
{
    return gateway_key_text();
}

const std::string &gateway_key_problem()
{
    return gateway_key_note();
}

int rsa_decrypt_field(const char *field, char *out, size_t outsize)
{
    unique_pkey key = read_field_key();
    if (!key)
        return -1;

    size_t field_len = field ? strnlen(field, max_field_text + 1) : 0;
    if (!field || field_len > max_field_text)
        return fail("ERROR 3190: data error\n");
    wiped_buffer<unsigned char> ct((max_field_text / 4) * 3 + 1);
    size_t ct_len = 0;
    if (base64_decode(field, field_len, ct.data(), &ct_len) != 0 || ct_len > max_field_bytes)
        return fail("ERROR 3190: data error\n");

    if (ct_len == 0) {
        if (outsize > 0)
            out[0] = '\0';
        return 0;
    }

    size_t block = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    if (outsize <= block) {
        if (outsize > 0)
            out[0] = '\0';
        return fail("ERROR 4199: space error\n");
    }

    unique_pkey_ctx ctx = oaep_context(key.get());
    if (!ctx) {
        out[0] = '\0';
        return fail("ERROR 4193: key error\n");
    }
    // Each block is decrypted into a scratch buffer of the key's size, which
    // is what the RSA code wants to be offered whatever the plaintext length.
    wiped_buffer<unsigned char> piece(block);
    size_t len = 0;
    for (size_t off = 0; off < ct_len; off += block) {
        if (off > 0 && len + block >= outsize) {
            out[len] = '\0';
            return fail("ERROR 4199: space error\n");
        }
        size_t in_len = ct_len - off < block ? ct_len - off : block;
        size_t piece_len = piece.size();
        if (EVP_PKEY_decrypt(ctx.get(), piece.data(), &piece_len, ct.data() + off, in_len) <= 0) {
            out[len] = '\0';
            return fail("ERROR 4193: key error\n");
        }
        memcpy(out + len, piece.data(), piece_len);
        len += piece_len;
    }
    out[len] = '\0';
    return static_cast<int>(len);
}

int pem_passphrase_cb(char *buf, int size, int rwflag, void *userdata)
{
    (void)rwflag;
    (void)userdata;
    if (!buf || size <= 0)
        return 0;
    size_t n = strnlen(log_key_material.field_key_passphrase, sizeof log_key_material.field_key_passphrase);
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    memcpy(buf, log_key_material.field_key_passphrase, n);
    return static_cast<int>(n);
}

const char *marker_empty()
{
    return _("{EMPTY}");
}

const char *marker_error()
{
    return _("{ERROR}");
}

bool credential_usable(std::string_view value)
{
    return !value.empty() && value != marker_empty() && value != marker_error();
}

bool sha1_hex(std::string_view text, char (&hex)[41])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    hex[0] = '\0';
    if (!EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) || len != 20)
        return false;
    hex_encode(md, hex, 20);
    hex[40] = '\0';
    OPENSSL_cleanse(md, sizeof md);
    return true;
}
