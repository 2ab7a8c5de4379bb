// Owners of OpenSSL objects, freed on every way out of the code that made
// them.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

struct evp_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using unique_cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_free>;

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using unique_pkey = std::unique_ptr<EVP_PKEY, pkey_free>;

struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using unique_pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
using unique_bio = std::unique_ptr<BIO, bio_free>;
