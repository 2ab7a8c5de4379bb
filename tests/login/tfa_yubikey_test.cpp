// YubiKey one-time passwords against a validation service on loopback that
// speaks protocol 2.0 with signed requests and answers.
#include "login/yubikey.h"
#include "paths.h"
#include "tfa_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The same key is handed to the fake service as --api-key-hex and to the validation, so each side
// can check the other's signatures.
const char *const api_key = "8ee1027986f526147527d05748db43cdac3623bf";
const int client_id = 42;
const std::string key_id = "cccccccbcdef";

// A fresh one-time password of the registered key, in modhex.
std::string fresh_otp()
{
    // Sixteen modhex characters; each 4-bit value picks one.
    static const char modhex[] = "cbdefghijklnrtuv";
    static unsigned counter = 0;
    // Mixes the pid, a per-call counter and the time, so each call gives a new token; a repeated
    // one would hit the replay case.
    unsigned seed = static_cast<unsigned>(getpid()) * 7919u + ++counter * 104729u + static_cast<unsigned>(time(nullptr));
    std::string token;
    for (int i = 0; i < 32; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Each step of the linear congruential generator contributes bits 16 to 19 of the seed as
        // one character.
        token += modhex[(seed >> 16) & 15];
    }
    // 12 characters of id plus 32 of token make 44; the malformed cases use 43 and 45.
    return key_id + token;
}

// The mode chooses how the fake answers. Port 0 lets it pick a port, read back through port().
// Returning by value relies on guaranteed copy elision, because fake_service cannot be copied or
// moved.
tfa::fake_service service(const std::string &mode, int port = 0)
{
    return tfa::fake_service("tfa_ykval.py", {"--port", std::to_string(port), "--cert", rig::get("SERVER_CERT"),
                                              "--key", rig::get("SERVER_KEY"), "--api-key-hex", api_key, "--mode",
                                              mode});
}

std::string url(const tfa::fake_service &s)
{
    return "https://127.0.0.1:" + std::to_string(s.port()) + "/wsapi/2.0/verify";
}

// By default it uses the test CA, the shared API key, and key_id with eight more characters as the
// registered value.
int validate(const tfa::fake_service &s, const std::string &otp, const std::string &ca = rig::get("CA_PEM"),
             const char *key = api_key, const std::string &registered = key_id + "vvvvvvvv")
{
    return yubikey_validate(otp.c_str(), client_id, key, registered.c_str(), url(s).c_str(), ca.c_str());
}

TEST(tfa_yubikey, service_answers_decide_the_result)
{
    struct answer_case {
        const char *mode;
        int result;
    };
    const std::vector<answer_case> cases = {
        {"ok", yubikey_valid},
        {"bad_otp", yubikey_invalid},
        {"backend", yubikey_unavailable},
        // a forged answer, and genuine answers to other requests
        {"bad_sig", yubikey_unavailable},
        {"other_otp", yubikey_unavailable},
        {"other_nonce", yubikey_unavailable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        auto s = service(c.mode);
        ASSERT_TRUE(s.ok());
        std::string otp = fresh_otp();
        EXPECT_EQ(validate(s, otp), c.result);
        // Each validation must make exactly one request, logged as JSON with the OTP and client id
        // it carried.
        auto requests = s.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find("\"otp\": \"" + otp + "\""), std::string::npos) << requests[0];
        EXPECT_NE(requests[0].find("\"id\": \"42\""), std::string::npos) << requests[0];
        // the service found the request's own signature good
        EXPECT_EQ(requests[0].find("BAD_SIGNATURE"), std::string::npos) << requests[0];
    }
}

TEST(tfa_yubikey, a_password_used_twice_is_replayed)
{
    auto s = service("ok");
    ASSERT_TRUE(s.ok());
    std::string otp = fresh_otp();
    EXPECT_EQ(validate(s, otp), yubikey_valid);
    // Captures stderr to check the message logged for the replayed password.
    testing::internal::CaptureStderr();
    EXPECT_EQ(validate(s, otp), yubikey_replayed);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("YubiKey replayed\n"), std::string::npos);
}

TEST(tfa_yubikey, an_untrusted_certificate_is_no_answer)
{
    auto s = service("ok");
    ASSERT_TRUE(s.ok());
    rig::temp_dir tmp;
    std::string other_ca = tmp.file("other-ca.pem");
    // A fresh self-signed CA that has no link to the service's certificate, so the TLS handshake
    // must fail.
    ASSERT_EQ(rig::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout " +
                       rig::shell_quote(tmp.file("k")) + " -out " + rig::shell_quote(other_ca) + " 2>/dev/null"),
              0);
    EXPECT_EQ(validate(s, fresh_otp(), other_ca), yubikey_unavailable);
    // The handshake failed, so the service logged no request.
    EXPECT_TRUE(s.requests().empty());
}

// The CA file may be the installation's group's alone; only reading it
// takes that group. The request itself, and the threads its HTTP library
// starts for it (the name resolver), run with the account's own group.
TEST(tfa_yubikey, the_request_runs_with_the_accounts_own_group)
{
    // The "slow" mode holds its answer, leaving time for the watcher in groups_while_held to
    // sample every thread's group while the request is in flight.
    auto s = service("slow");
    ASSERT_TRUE(s.ok());
    std::string otp = fresh_otp();
    tfa::held_request held = tfa::groups_while_held(s, [&] { return validate(s, otp); });
    EXPECT_EQ(held.result, yubikey_valid);
    // "0" alone means no thread carried group 54321 at the moment the service held the request.
    EXPECT_EQ(held.groups, "0");
}

// A CA file that cannot be read is no answer, and sends nothing.
TEST(tfa_yubikey, an_unreadable_ca_file_is_no_answer)
{
    auto s = service("ok");
    ASSERT_TRUE(s.ok());
    rig::temp_dir tmp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(validate(s, fresh_otp(), tmp.file("missing.pem")), yubikey_unavailable);
    std::string err = testing::internal::GetCapturedStderr();
    // The log line is the path followed by the system error text.
    EXPECT_NE(err.find(tmp.file("missing.pem") + ": No such file or directory"), std::string::npos) << err;
    EXPECT_TRUE(s.requests().empty());
}

TEST(tfa_yubikey, passwords_that_cannot_be_the_key_send_no_request)
{
    auto s = service("ok");
    ASSERT_TRUE(s.ok());
    std::string good = fresh_otp();
    struct otp_case {
        const char *name;
        std::string otp;
        std::string log;
    };
    // One key id that differs in its first character, a 43- and a 45-character password, a
    // non-modhex 'a', capitals, a URL-special '&', and an empty string.
    const std::vector<otp_case> cases = {
        {"another key", "ccccccdbcdef" + good.substr(12), "Different YubiKey\n"},
        {"too short", good.substr(0, 43), "Malformed YubiKey OTP\n"},
        {"too long", good + "c", "Malformed YubiKey OTP\n"},
        {"not modhex", good.substr(0, 43) + "a", "Malformed YubiKey OTP\n"},
        {"capitals", key_id + "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV", "Malformed YubiKey OTP\n"},
        {"url characters", key_id + "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv&x", "Malformed YubiKey OTP\n"},
        {"empty", "", "Malformed YubiKey OTP\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(validate(s, c.otp), yubikey_invalid);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    }
    // None of the cases above reached the service.
    EXPECT_TRUE(s.requests().empty());
}

TEST(tfa_yubikey, an_api_key_that_is_not_hex_is_a_set_up_failure)
{
    auto s = service("ok");
    ASSERT_TRUE(s.ok());
    // The key is not hex, so the set-up fails before any request goes out.
    EXPECT_EQ(validate(s, fresh_otp(), rig::get("CA_PEM"), "mG5be6ZJU1qBGz24yPh/ESM3UdU="), yubikey_setup_failed);
    EXPECT_TRUE(s.requests().empty());
}

TEST(tfa_yubikey, the_installation_url_is_the_test_service)
{
    const std::string fixed = KRSH_YUBIKEY_URL;
    const std::string prefix = "https://127.0.0.1:";
    ASSERT_EQ(fixed.rfind(prefix, 0), 0u) << "this build has no loopback YubiKey URL: " << fixed;
    int port = std::atoi(fixed.c_str() + prefix.size());
    // Taken before the port check so that a service run by another test under the same lock never
    // counts as a foreign program.
    tfa::port_lock lock(port);
    ASSERT_TRUE(lock.ok());
    if (!tfa::port_free(port))
        GTEST_SKIP() << "port " << port << " of " << fixed << " is taken by another program";
    auto s = service("ok", port);
    ASSERT_TRUE(s.ok());
    std::string otp = fresh_otp();
    std::string registered = key_id;
    // No URL or CA is passed here, so the call has to reach the service through the build's fixed
    // URL.
    EXPECT_EQ(verify_yubikey_otp(otp.c_str(), client_id, api_key, registered.c_str()), yubikey_valid);
    ASSERT_EQ(s.requests().size(), 1u);
}

}  // namespace
