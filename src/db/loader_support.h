// Small pieces shared by the loaders of groups, servers and SSH users:
// running a statement whose failure ends the process, and decrypting a
// stored secret into a fixed-width field.
#pragma once

#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/db.h"

#include <openssl/crypto.h>

#include <cstdio>

#include <string>
#include <vector>

namespace loader {

// Streamed rows of a query; a failed query or result ends the process
// (both are reported by the database layer first).
inline db_result select_or_exit(db_conn &conn, const std::string &stmt)
{
    db_result res = db_select(conn, stmt);
    if (!res)
        fatal_exit(1, nullptr);
    return res;
}

// The whole result, for loaders that need the row count.
inline db_result store_or_exit(db_conn &conn, const std::string &stmt)
{
    if (db_query(conn, stmt) < 0)
        fatal_exit(1, nullptr);
    db_result res = db_store_result(conn, stmt);
    if (!res)
        fatal_exit(1, nullptr);
    return res;
}

// Stored result or an empty one (the failure is already reported).
inline db_result store_or_report(db_conn &conn, const std::string &stmt)
{
    if (db_query(conn, stmt) < 0)
        return db_result();
    return db_store_result(conn, stmt);
}

// Decrypts `text` into `field`. On failure the whole field is zeroed, so no
// partial plaintext is left behind, and false is returned.
template <size_t N>
inline bool decrypt_field(char (&field)[N], const char *text)
{
    if (rsa_decrypt_field(text, field, N) < 0) {
        OPENSSL_cleanse(field, N);
        return false;
    }
    return true;
}

// The rule of the lookups and SSH-user loaders: "{EMPTY}" for a NULL or
// empty column, "{ERROR}" plus the loader's numbered line when it does not
// decrypt.
template <size_t N>
inline void decrypt_marked(char (&field)[N], const db_row &row, unsigned col, const char *error_line)
{
    const char *text = row.str(col);
    if (text[0] == '\0') {
        set_field(field, marker_empty());
        return;
    }
    if (!decrypt_field(field, text)) {
        set_field(field, marker_error());
        fputs(error_line, stderr);
    }
}

// Decrypts into a scratch buffer of N bytes and copies the result into
// `field` only on success; the scratch is wiped either way.
template <size_t N>
inline bool decrypt_replacing(char (&field)[N], const char *text)
{
    std::vector<char> scratch(N, '\0');
    bool ok = rsa_decrypt_field(text, scratch.data(), N) >= 0;
    if (ok)
        set_field(field, scratch.data());
    OPENSSL_cleanse(scratch.data(), N);
    return ok;
}

}  // namespace loader
