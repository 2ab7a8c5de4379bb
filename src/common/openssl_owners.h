// Owners of OpenSSL objects, freed on every way out of the code that made
// them.
#pragma once

#include "common/owners.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

using unique_cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, released_by<EVP_CIPHER_CTX_free>>;
using unique_pkey = std::unique_ptr<EVP_PKEY, released_by<EVP_PKEY_free>>;
using unique_pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, released_by<EVP_PKEY_CTX_free>>;
using unique_bio = std::unique_ptr<BIO, released_by<BIO_free>>;
