// Helpers of the user, preferences and activity-row tests: capturing
// standard error, encrypting a field the way the web panel does, and
// reaching the database as the shell's connection does.
#pragma once

#include "support/rig.h"
#include "support/testdb.h"

#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

namespace userrows {

// Sends fd 2 to a temp file until text() is called.
class stderr_capture {
public:
    stderr_capture()
    {
        path_ = dir_.file("stderr.txt");
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    ~stderr_capture() { restore(); }
    std::string text()
    {
        restore();
        return rig::read_all(path_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    rig::temp_dir dir_;
    std::string path_;
    int saved_ = -1;
};

// Encrypts text with the rig's field public key: RSA-OAEP (SHA-1) blocks
// of at most `piece` plaintext bytes, concatenated and base64-encoded.
inline std::string encrypt_field(const std::string &text, size_t piece = 200,
                                 const std::string &pubkey = rig::get("FIELD_PUBKEY"))
{
    FILE *f = fopen(pubkey.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot open " << pubkey;
        return "";
    }
    EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key) {
        ADD_FAILURE() << "cannot read " << pubkey;
        return "";
    }
    std::string cipher;
    for (size_t off = 0; off < text.size() || off == 0; off += piece) {
        std::string part = text.substr(off, piece);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        size_t outlen = 0;
        EVP_PKEY_encrypt(ctx, nullptr, &outlen, reinterpret_cast<const unsigned char *>(part.data()), part.size());
        std::vector<unsigned char> out(outlen);
        if (EVP_PKEY_encrypt(ctx, out.data(), &outlen, reinterpret_cast<const unsigned char *>(part.data()),
                             part.size()) <= 0)
            ADD_FAILURE() << "encryption failed";
        EVP_PKEY_CTX_free(ctx);
        cipher.append(reinterpret_cast<const char *>(out.data()), outlen);
        if (text.empty())
            break;
    }
    EVP_PKEY_free(key);
    std::string b64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                            reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size()));
    b64.resize(n);
    return b64;
}

// A key pair the installation does not hold: its ciphertexts do not
// decrypt.
inline std::string foreign_pubkey(const rig::temp_dir &dir)
{
    std::string priv = dir.file("other.pem"), pub = dir.file("other_pub.pem");
    rig::run("openssl genrsa -out " + rig::shell_quote(priv) + " 2048 2>/dev/null && openssl rsa -in " +
             rig::shell_quote(priv) + " -pubout -out " + rig::shell_quote(pub) + " 2>/dev/null");
    return pub;
}

// SQL string literal for root-side inserts (the server reads the statement
// as is, so only quote and backslash need care).
inline std::string sql_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "'";
}

// Loads the rig's key material once per test program.
inline void load_rig_keys()
{
    static bool loaded = false;
    if (!loaded) {
        ASSERT_EQ(load_key_material_from((rig::get("CONF_DIR") + "/kr.keys").c_str()), 0);
        loaded = true;
    }
}

// Points db_config at a socket where nothing listens: any connection the
// code under test attempts would end the process.
inline void use_dead_database(const rig::temp_dir &dir)
{
    safe_strncpy(db_config.db_host, "localhost", sizeof db_config.db_host);
    safe_strncpy(db_config.db_socket, dir.file("no-such.sock").c_str(), sizeof db_config.db_socket);
}

}  // namespace userrows
