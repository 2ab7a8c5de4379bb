/*
 * Computes and checks six-digit time-based codes with its own SHA-1 and HMAC-SHA1. A base32 secret
 * is decoded into a wiped buffer, and the time step is hashed as eight big-endian bytes. Four MAC
 * bytes, chosen by the low nibble of the last byte, give the code. sha1_init, sha1_update and
 * sha1_final must be called in that order on one context, and sha1_final wipes it. Test builds can
 * pin the clock the check uses.
 */
#include "login/totp.h"

#include "common/text.h"
#include "config/wiped.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

namespace {

#ifdef KRSH_TEST_BUILD
std::atomic<time_t> fixed_clock{0};
#endif

// n must be 1 to 31, since a shift by 32 is undefined; the callers pass 1, 5 and 30.
inline uint32_t rol(uint32_t v, unsigned n)
{
    return (v << n) | (v >> (32 - n));
}

// The decoded key of a base32 secret; empty when unusable.
struct totp_key {
    wiped_buffer<unsigned char> bytes;
    long len = -1;
    // Holds one byte beyond the text for the NUL written before decoding.
    explicit totp_key(size_t cap) : bytes(cap + 1) {}
};

void decode_secret(const char *secret, size_t len, totp_key &key)
{
    if (!secret)
        return;
    // Precondition: secret holds at least len bytes, the size the buffer was made for.
    std::memcpy(key.bytes.data(), secret, len);
    key.bytes[len] = '\0';
    // decoded in place: the output never runs ahead of the text
    long n = base32_decode(reinterpret_cast<const char *>(key.bytes.data()), key.bytes.data(), len);
    if (n <= 0)
        return;
    // Wipes the leftover encoded text after the n decoded bytes, through the NUL.
    std::memset(key.bytes.data() + n, 0, len + 1 - static_cast<size_t>(n));
    key.len = n;
}

long code_of(const totp_key &key, uint64_t step)
{
    unsigned char msg[8];
    // Step 1 (times 30 to 59) becomes seven zero bytes followed by 0x01.
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(step & 0xff);
        step >>= 8;
    }
    unsigned char mac[20];
    hmac_sha1_digest(key.bytes.data(), static_cast<size_t>(key.len), msg, sizeof msg, mac, sizeof mac);
    // The offset is at most 15, so the last byte read is mac[18]. For mac[19] = 0x5a reading
    // starts at mac[10], and the top bit is cleared before the value is taken mod 1000000.
    unsigned o = mac[19] & 0x0f;
    uint32_t v = (static_cast<uint32_t>(mac[o] & 0x7f) << 24) | (static_cast<uint32_t>(mac[o + 1]) << 16) |
                 (static_cast<uint32_t>(mac[o + 2]) << 8) | mac[o + 3];
    OPENSSL_cleanse(mac, sizeof mac);
    return static_cast<long>(v % 1000000u);
}

}  // namespace

void sha1_transform(uint32_t state[5], const unsigned char block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    OPENSSL_cleanse(w, sizeof w);
}

void sha1_init(sha1_context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->buffered = 0;
}

void sha1_update(sha1_context *ctx, const unsigned char *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        ctx->buffer[ctx->buffered++] = data[i];
        if (ctx->buffered == 64) {
            sha1_transform(ctx->state, ctx->buffer);
            ctx->buffered = 0;
        }
        // count is a 64-bit bit length split into two words. Adding 8 leaves count[0] below 8
        // exactly when it wraps, and the carry goes to count[1].
        ctx->count[0] += 8;
        if (ctx->count[0] < 8)
            ++ctx->count[1];
    }
}

void sha1_final(sha1_context *ctx, unsigned char digest[20])
{
    unsigned char length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<unsigned char>(ctx->count[1] >> (24 - 8 * i));
        length[4 + i] = static_cast<unsigned char>(ctx->count[0] >> (24 - 8 * i));
    }
    // the padding must not count towards the length written after it
    uint32_t saved[2] = {ctx->count[0], ctx->count[1]};
    static const unsigned char one = 0x80, zero = 0;
    sha1_update(ctx, &one, 1);
    // Pads to 56 bytes in the block, leaving 8 for the length. A 3-byte message gets 0x80 at
    // offset 3 and zeros through 55. When 56 or more bytes are already buffered, the zeros run on
    // into the next block.
    while (ctx->buffered != 56)
        sha1_update(ctx, &zero, 1);
    ctx->count[0] = saved[0];
    ctx->count[1] = saved[1];
    sha1_update(ctx, length, 8);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
    OPENSSL_cleanse(ctx, sizeof *ctx);
}

int hmac_sha1_digest(const unsigned char *key, size_t keylen, const unsigned char *msg, size_t msglen,
                     unsigned char *out, size_t outlen)
{
    unsigned char k[64] = {};
    // Keys longer than the 64-byte block are replaced by their 20-byte hash; shorter or empty keys
    // are zero-padded in k.
    if (keylen > 64) {
        sha1_context c;
        sha1_init(&c);
        sha1_update(&c, key, keylen);
        sha1_final(&c, k);
    } else if (keylen > 0) {
        std::memcpy(k, key, keylen);
    }

    unsigned char pad[64];
    unsigned char inner[20];
    sha1_context c;
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x36;
    sha1_init(&c);
    sha1_update(&c, pad, 64);
    sha1_update(&c, msg, msglen);
    sha1_final(&c, inner);

    unsigned char mac[20];
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x5c;
    sha1_init(&c);
    sha1_update(&c, pad, 64);
    sha1_update(&c, inner, sizeof inner);
    sha1_final(&c, mac);

    std::memset(out, 0, outlen);
    // An outlen below 20 truncates the MAC; one above 20 leaves zeros after it.
    std::memcpy(out, mac, outlen < 20 ? outlen : 20);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(mac, sizeof mac);
    return 0;
}

time_t totp_now()
{
#ifdef KRSH_TEST_BUILD
    if (time_t t = fixed_clock.load())
        return t;
#endif
    return time(nullptr);
}

#ifdef KRSH_TEST_BUILD
void totp_set_clock(time_t t)
{
    fixed_clock = t;
}
#endif

long totp_code_at(const char *secret, size_t len, uint64_t step)
{
    totp_key key(len);
    decode_secret(secret, len, key);
    if (key.len <= 0)
        return -1;
    return code_of(key, step);
}

int verify_totp_code(const char *secret, size_t len, unsigned code)
{
    totp_key key(len);
    decode_secret(secret, len, key);
    if (key.len <= 0)
        return -1;
    time_t now = totp_now();
    // The secret is decoded first, so an unusable secret gives -1 even for a code above 999999.
    if (code > 999999)
        return 1;
    uint64_t t = static_cast<uint64_t>(now) / totp_step_seconds;
    // Allows one step of drift either way: now = 59 gives t = 1 and checks steps 0, 1 and 2, while
    // at t = 0 only steps 0 and 1 are checked.
    for (uint64_t s = t > 0 ? t - 1 : 0; s <= t + 1; ++s)
        if (code_of(key, s) == static_cast<long>(code))
            return 0;
    return 1;
}
