// The authenticator-code check: its own SHA-1 and HMAC against OpenSSL's,
// the published TOTP vectors, and codes made by oathtool.
#include "login/second_factor.h"
#include "login/totp.h"
#include "tfa_support.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// "12345678901234567890", the key of the published SHA-1 vectors
const std::string rfc_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Pins the clock that verify_totp_code reads to `t` for the guard's scope and sets it back to 0 on
// destruction, so the time of one case does not carry into the next.
class clock_guard {
public:
    explicit clock_guard(time_t t) { totp_set_clock(t); }
    ~clock_guard() { totp_set_clock(0); }
};

// Deterministic test bytes: byte i is (i*131 + seed*7 + 3) mod 256, e.g. n=2, seed=0 gives 3 and
// 134; a different seed shifts every byte by 7*seed.
std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + 3) & 0xff);
    return s;
}

// Results seen in these tests: 0 for an accepted code, 1 for a wrong code, -1 for a secret that
// cannot be used.
int verify_at(const std::string &secret, time_t at, unsigned code)
{
    clock_guard c(at);
    return verify_totp_code(secret.c_str(), secret.size(), code);
}

TEST(tfa_totp, sha1_matches_openssl_at_every_block_boundary)
{
    // The sizes sit around SHA-1's 64-byte block: 55 is the longest message whose 0x80 pad byte
    // and 8-byte length still fit in one block (55+1+8=64), so 56 and 57 need a second one; 119
    // and 120 do the same for two blocks.
    for (size_t n : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        SCOPED_TRACE(n);
        std::string msg = bytes(n, static_cast<unsigned>(n));
        unsigned char mine[20], theirs[20];
        sha1_context ctx;
        sha1_init(&ctx);
        // in two uneven pieces, so that buffering across calls is covered
        size_t half = n / 3;
        sha1_update(&ctx, reinterpret_cast<const unsigned char *>(msg.data()), half);
        sha1_update(&ctx, reinterpret_cast<const unsigned char *>(msg.data()) + half, n - half);
        sha1_final(&ctx, mine);
        SHA1(reinterpret_cast<const unsigned char *>(msg.data()), n, theirs);
        EXPECT_EQ(0, memcmp(mine, theirs, 20));
    }
}

TEST(tfa_totp, hmac_matches_openssl_for_short_and_long_keys_and_fills_the_output)
{
    struct hmac_case {
        size_t keylen;
        size_t outlen;
    };
    // Key lengths 64 and 65 straddle the HMAC block size, above which the key is hashed first.
    // Output length 8 truncates the 20-byte MAC, and 32 asks for more than it has.
    for (hmac_case c : std::vector<hmac_case>{{0, 20}, {10, 20}, {20, 20}, {64, 20}, {65, 20}, {200, 20}, {20, 8}, {20, 32}}) {
        SCOPED_TRACE(std::to_string(c.keylen) + "/" + std::to_string(c.outlen));
        std::string key = bytes(c.keylen, 1), msg = bytes(77, 2);
        // Prefilled with 0xaa so that the loop below can tell the bytes past the 20th were written
        // with zeros.
        std::vector<unsigned char> out(c.outlen, 0xaa);
        EXPECT_EQ(hmac_sha1_digest(reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                                   reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), out.data(),
                                   out.size()),
                  0);
        unsigned char want[20];
        unsigned len = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(msg.data()),
             msg.size(), want, &len);
        // Only the first min(outlen, 20) bytes are compared. For outlen 32, bytes 20 to 31 must be
        // zero.
        size_t n = c.outlen < 20 ? c.outlen : 20;
        EXPECT_EQ(0, memcmp(out.data(), want, n));
        for (size_t i = n; i < c.outlen; ++i)
            EXPECT_EQ(out[i], 0) << i;
    }
}

TEST(tfa_totp, published_vectors_are_accepted_at_their_times)
{
    struct vector_case {
        time_t at;
        unsigned code;
    };
    // The codes are integers, so those under six digits, such as 5924, lose their leading zeros.
    // 20000000000 does not fit in 32 bits.
    const std::vector<vector_case> cases = {
        {59, 287082},         {1111111109, 81804},  {1111111111, 50471},
        {1234567890, 5924},   {2000000000, 279037}, {20000000000, 353130},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(verify_at(rfc_secret, c.at, c.code), 0);
        // two steps later the same code is gone
        EXPECT_EQ(verify_at(rfc_secret, c.at + 2 * totp_step_seconds, c.code), 1);
    }
}

TEST(tfa_totp, the_steps_before_and_after_are_accepted_and_no_others)
{
    // at time 59 (step 1): the codes of times 29 (step 0) and 89 (step 2)
    // pass, that of 119 (step 3) does not
    for (auto [code_time, result] : std::vector<std::pair<time_t, int>>{{29, 0}, {59, 0}, {89, 0}, {119, 1}}) {
        SCOPED_TRACE(code_time);
        // oath_code gives six-digit text, and stoul turns it into the number the check takes,
        // dropping any leading zeros.
        unsigned code = static_cast<unsigned>(std::stoul(tfa::oath_code(rfc_secret, code_time)));
        EXPECT_EQ(verify_at(rfc_secret, 59, code), result);
    }
}

TEST(tfa_totp, codes_of_an_independent_generator_verify)
{
    const std::vector<std::string> secrets = {"JBFHX9CSUMMI2IFV", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                                              "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPIZTINJWG44DS"};
    // time(nullptr) adds the current moment to the fixed times.
    const std::vector<time_t> times = {1700000000, 1700000029, 1700000030, 2100000017, time(nullptr)};
    for (const auto &s : secrets)
        for (time_t t : times) {
            SCOPED_TRACE(s + " @" + std::to_string(t));
            std::string code = tfa::oath_code(s, t);
            ASSERT_EQ(code.size(), 6u);
            EXPECT_EQ(verify_at(s, t, static_cast<unsigned>(std::stoul(code))), 0);
            // totp_code_at takes the step number, here t/30; for t=1700000000 that is step
            // 56666666.
            EXPECT_EQ(totp_code_at(s.c_str(), s.size(), static_cast<uint64_t>(t) / 30), std::stol(code));
            std::string stale = tfa::oath_code(s, t - 3 * totp_step_seconds);
            // Six-digit codes can collide, so the code from three steps back is only expected to
            // fail if it differs from the codes of the current, previous and next steps, which are
            // all accepted.
            if (stale != code && stale != tfa::oath_code(s, t - totp_step_seconds) &&
                stale != tfa::oath_code(s, t + totp_step_seconds)) {
                EXPECT_EQ(verify_at(s, t, static_cast<unsigned>(std::stoul(stale))), 1);
            }
        }
}

TEST(tfa_totp, secret_forms_and_unusable_secrets)
{
    const time_t at = 1234567890;
    struct secret_case {
        std::string secret;
        unsigned code;
        int result;
    };
    // Lowercase, spaced and dashed secrets give the same code. A seven-digit code or the largest
    // unsigned value is a wrong code (1), not an unusable secret. A non-base32 character, an empty
    // secret or a blank one gives -1.
    const std::vector<secret_case> cases = {
        {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 5924, 0},
        {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ", 5924, 0},
        {"GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ", 5924, 0},
        {rfc_secret, 1000000, 1},
        {rfc_secret, 4294967295u, 1},
        {"GEZDGNBV!Y3TQOJQ", 5924, -1},
        {"", 5924, -1},
        {"    ", 5924, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secret + " " + std::to_string(c.code));
        EXPECT_EQ(verify_at(c.secret, at, c.code), c.result);
    }
}

TEST(tfa_totp, an_answer_is_a_code_only_as_exactly_six_digits)
{
    // The answer is text: exactly six ASCII digits, with leading zeros kept. A sign, surrounding
    // spaces, a seventh character or full-width digits all fail.
    const std::vector<std::pair<const char *, bool>> cases = {
        {"005924", true},  {"123456", true},   {"0005924", false}, {"005924x", false}, {"5924", false},
        {" 05924", false}, {"05924 ", false},  {"-05924", false},  {"+05924", false},  {"", false},
        {"12345a", false}, {"１２３４５６", false},
    };
    for (const auto &[answer, ok] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(totp_answer_well_formed(answer), ok);
    }
}

}  // namespace
