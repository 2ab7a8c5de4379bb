// Time-based one-time codes (six digits, 30-second steps, HMAC-SHA1) as
// authenticator apps produce them, with the small SHA-1 the check uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct sha1_context {
    uint32_t state[5];
    uint32_t count[2];  // message length in bits: low, high
    unsigned char buffer[64];
    size_t buffered;
};

void sha1_init(sha1_context *ctx);
void sha1_update(sha1_context *ctx, const unsigned char *data, size_t len);
void sha1_final(sha1_context *ctx, unsigned char digest[20]);
void sha1_transform(uint32_t state[5], const unsigned char block[64]);

// HMAC-SHA1; out receives min(outlen, 20) bytes of the MAC, the rest of
// out is zero. Returns 0.
int hmac_sha1_digest(const unsigned char *key, size_t keylen, const unsigned char *msg, size_t msglen,
                     unsigned char *out, size_t outlen);

// 0 when `code` is the code of the step before, at or after now; 1 when it
// is none of them (and for any code above 999999); -1 when the base32
// secret is unusable.
int verify_totp_code(const char *secret, size_t len, unsigned code);

// The six-digit code of time step `step` for a base32 secret, or -1.
long totp_code_at(const char *secret, size_t len, uint64_t step);

constexpr int totp_step_seconds = 30;

// The clock of the check.
time_t totp_now();
#ifdef KRSH_TEST_BUILD
// Tests fix the clock of the check (0: the real clock again).
void totp_set_clock(time_t t);
#endif
