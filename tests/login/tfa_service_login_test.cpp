// YubiKey and Duo through whole logins, against the loopback services.
#include "paths.h"
#include "tfa_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tfa::contains;

// The same key goes to the service's command line and to the eys setting.
const char *const api_key = "8ee1027986f526147527d05748db43cdac3623bf";
// The two key ids differ in one character, so a password of one never starts with the other.
const std::string first_key = "cccccccbcdef";
const std::string second_key = "ccccccdbcdef";

// Returns the key id followed by 32 characters, each taken from a 16-letter alphabet by four bits
// of the seed.
std::string otp_of(const std::string &key)
{
    static const char modhex[] = "cbdefghijklnrtuv";
    static unsigned counter = 0;
    // The seed mixes the process id, a counter raised on every call and the time, so two calls in
    // the same second still give different passwords, as the replay test needs.
    unsigned seed = static_cast<unsigned>(getpid()) * 31u + ++counter * 7919u + static_cast<unsigned>(time(nullptr));
    std::string token;
    for (int i = 0; i < 32; ++i) {
        // One linear congruential step per character; bits 16 to 19 of the new seed pick the
        // letter.
        seed = seed * 1103515245u + 12345u;
        token += modhex[(seed >> 16) & 15];
    }
    return key + token;
}

// The port of the test build's YubiKey URL, taken for the whole test.
class tfa_yubikey_login : public tfa::flow {
protected:
    void SetUp() override
    {
        // The base fixture's SetUp runs first; the settings below are added after it.
        tfa::flow::SetUp();
        const std::string fixed = KRSH_YUBIKEY_URL, prefix = "https://127.0.0.1:";
        ASSERT_EQ(fixed.rfind(prefix, 0), 0u) << "this build has no loopback YubiKey URL: " << fixed;
        // The port is the run of digits after the prefix, up to the first non-digit.
        port = std::atoi(fixed.c_str() + prefix.size());
        lock = std::make_unique<tfa::port_lock>(port);
        ASSERT_TRUE(lock->ok());
        // The lock is already held when the port is tested, and the settings below are made only
        // when the test will run.
        if (!tfa::port_free(port))
            GTEST_SKIP() << "port " << port << " is taken by another program";
        setting("enable_yubikey", "Y");
        setting("eyc", "42");
        setting("eys", api_key);
        setting("sec_code_retry", "2");
    }
    // Each call starts a new service on the locked port; a test that never calls it leaves the
    // port with no listener.
    std::unique_ptr<tfa::fake_service> start()
    {
        return std::make_unique<tfa::fake_service>(
            "tfa_ykval.py", std::vector<std::string>{"--port", std::to_string(port), "--cert", rig::get("SERVER_CERT"),
                                                     "--key", rig::get("SERVER_KEY"), "--api-key-hex", api_key});
    }
    int port = 0;
    std::unique_ptr<tfa::port_lock> lock;
    // The trailing blank is part of the text the login waits for.
    const std::string prompt = "Enter YubiKey: ";
};

TEST_F(tfa_yubikey_login, the_registered_key_passes_another_is_counted)
{
    auto service = start();
    ASSERT_TRUE(service->ok());
    add_user("yubi", 5, "eyk='" + encrypt(first_key) + "', last_tfa=3");
    // Each step pairs the text to wait for with the answer to type: first the other key's
    // password, then, once one wrong answer has been counted, the registered key's.
    tfa::outcome o = login("yubi", {{prompt, otp_of(second_key)},
                                    {"Invalid. You have 2 more attempts", otp_of(first_key)}});
    EXPECT_EQ(o.exit, 0) << o.screen;
    // The result lists mode, last_tfa and wiped, one per line, each ended by a newline.
    EXPECT_EQ(o.result, "mode=System + Yubikey\nlast_tfa=3\nwiped=yes\n");
    EXPECT_EQ(o.priv, "0");
    // The other key is refused and logged before any request is made.
    EXPECT_TRUE(contains(o.log, "Different YubiKey\n")) << o.log;
    // the other key's password never reached the service
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(tfa_yubikey_login, a_second_key_alone_is_checked)
{
    auto service = start();
    ASSERT_TRUE(service->ok());
    // Only eyk2 is set, so a key registered in that column alone must still pass.
    add_user("yubi", 5, "eyk2='" + encrypt(second_key) + "', last_tfa=3");
    std::string otp = otp_of(second_key);
    tfa::outcome o = login("yubi", {{prompt, otp}});
    EXPECT_EQ(o.exit, 0) << o.screen;
    // replayed at the next login: a wrong answer
    o = login("yubi", {{prompt, otp}, {"Invalid. You have 2 more attempts", ""}, {"Empty input", otp_of(second_key)}});
    // The replayed password costs one attempt, the empty answer brings the "Empty input" text, and
    // a fresh password then passes.
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_TRUE(contains(o.log, "YubiKey replayed\n")) << o.log;
    EXPECT_EQ(o.priv, "0");
}

TEST_F(tfa_yubikey_login, a_service_that_does_not_answer_refuses_without_counting)
{
    // nothing listens on the port
    add_user("yubi", 5, "eyk='" + encrypt(first_key) + "', priv=1");
    tfa::outcome o = login("yubi", {{prompt, otp_of(first_key)}});
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.activity, "FAIL: Yubikey service unavailable|0");
    ASSERT_EQ(o.authlogs.size(), 1u);
    EXPECT_EQ(o.authlogs[0], "login|fail|Yubikey service unavailable|System + Yubikey");
    EXPECT_TRUE(contains(o.screen, "The YubiKey validation service is not available.")) << o.screen;
    // priv is 1 going in and 1 coming out, so the unavailable service is not counted, and status
    // stays 1.
    EXPECT_EQ(o.priv, "1");
    EXPECT_EQ(o.status, "1");
}

const char *const ikey = "DIXXXXXXXXXXXXXXXXXX";
const char *const skey = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";

class tfa_duo_login : public tfa::flow {
protected:
    void SetUp() override
    {
        tfa::flow::SetUp();
        // The service is started before the settings, since edhost needs the port it reports;
        // --delay 1 is passed on to it.
        service = std::make_unique<tfa::fake_service>(
            "tfa_duo.py", std::vector<std::string>{"--cert", rig::get("SERVER_CERT"), "--key", rig::get("SERVER_KEY"),
                                                   "--ikey", ikey, "--skey", skey, "--delay", "1"});
        ASSERT_TRUE(service->ok());
        setting("enable_duo", "Y");
        setting("edhost", "127.0.0.1:" + std::to_string(service->port()));
        setting("edikey", ikey);
        setting("edskey", skey);
        setting("sec_code_retry", "2");
    }
    // the request records of the service, username and path only
    std::vector<std::string> calls() const
    {
        std::vector<std::string> out;
        for (const auto &r : service->requests()) {
            size_t u = r.find("\"username\": \"");
            size_t p = r.find("\"path\": \"");
            std::string user = u == std::string::npos ? "" : r.substr(u + 13, r.find('"', u + 13) - u - 13);
            std::string path = p == std::string::npos ? "" : r.substr(p + 9, r.find('"', p + 9) - p - 9);
            out.push_back(path + " " + user);
        }
        return out;
    }
    std::unique_ptr<tfa::fake_service> service;
};

TEST_F(tfa_duo_login, push_from_the_menu_with_the_client_address)
{
    add_user("duoflow", 5, "set_duo=1, last_tfa=4, priv=1");
    // The --client-ip option sets the address, and each request must carry it instead of loopback.
    tfa::outcome o = login("duoflow", {{"Passcode or option (1-3):", "1"}}, {"--client-ip", "203.0.113.5"});
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_EQ(o.result, "mode=System + Duo Security\nlast_tfa=4\nwiped=yes\n");
    EXPECT_EQ(o.priv, "0");
    auto r = service->requests();
    ASSERT_EQ(r.size(), 2u);
    for (const auto &req : r) {
        EXPECT_TRUE(contains(req, "\"ipaddr\": \"203.0.113.5\"")) << req;
        EXPECT_TRUE(contains(req, "\"problem\": null")) << req;
        EXPECT_TRUE(contains(req, "\"user_agent\": \"korvessa\"")) << req;
    }
}

// One answer of the service: the account's email, priv before the login, steps to type, the
// expected exit (-2 marks a case whose terminal input is closed), activity text (empty means
// unchecked), priv after, texts for screen and log, and the requests made during the case.
struct duo_case {
    const char *name;
    std::string email;
    int priv_before;
    std::vector<tfa::step> steps;
    int exit;
    std::string activity;
    std::string priv_after;
    std::vector<std::string> screen;
    std::vector<std::string> log;
    std::vector<std::string> calls;
};

TEST_F(tfa_duo_login, outcomes_by_the_answer_of_the_service)
{
    // Worked counts with sec_code_retry 2: a denial from priv 0 asks the service again until priv
    // reaches 3, past the limit, which suspends after three preauth calls; enrolment from priv 1
    // reaches 2 and leaves 1 more attempt; a failing service leaves priv at 1.
    const std::vector<duo_case> cases = {
        {"allowed by the service at once", "allow-a-rather-long-mailbox-name@example.test", 1, {}, 0, "", "0", {}, {},
         {"/auth/v2/preauth allow-a-rather-long-mailbox-name@example.test"}},
        {"denied: counted, and Duo asked again", "deny-x@example.test", 0, {}, 1,
         "FAIL: Account suspended due to invalid two factor authentication|0", "3",
         {"Account suspended. Contact administrator. [E2]"}, {"Invalid Duo status\n"},
         {"/auth/v2/preauth deny-x@example.test", "/auth/v2/preauth deny-x@example.test",
          "/auth/v2/preauth deny-x@example.test"}},
        {"enrolment: refused and counted", "enroll-x@example.test", 1, {}, 1, "FAIL: Duo enrolling required|0", "2",
         {"You have 1 more attempts before account suspension."}, {"Duo 2FA enrolling required\n"},
         {"/auth/v2/preauth enroll-x@example.test"}},
        {"the service fails: refused, not counted", "broken-x@example.test", 1, {}, 1,
         "FAIL: Duo initialization failed|0", "1",
         {"Unable to initialize Duo Security Two Factor Authentication.", "You have 1 more attempts"},
         {"/preauth failed: ", "Duo 2FA Failed to initialize\n"},
         {"/auth/v2/preauth broken-x@example.test", "/auth/v2/preauth broken-x@example.test"}},
        {"an unknown answer: refused, not counted", "strange-x@example.test", 0, {}, 1,
         "FAIL: Duo initialization failed|0", "0", {}, {"bad result: [whatever]\n"},
         {"/auth/v2/preauth strange-x@example.test"}},
        {"sms, then the passcode", "sms-x@example.test", 0,
         {{"Passcode or option (1-3):", "3"}, {"Enter passcode :", "654321"}}, 0, "", "0", {}, {},
         {"/auth/v2/preauth sms-x@example.test", "/auth/v2/auth sms-x@example.test",
          "/auth/v2/auth sms-x@example.test"}},
        {"end of input at the menu: not counted", "eof-x@example.test", 1, {}, -2,
         "FAIL: Two factor authentication not provided|0", "1", {"Passcode or option (1-3):"}, {},
         {"/auth/v2/preauth eof-x@example.test"}},
    };
    // Each case gets its own user and id, starting at 5, so rows of earlier cases do not mix in.
    int id = 5;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string user = "duo" + std::to_string(id);
        add_user(user, id++,
                 "set_duo=1, last_tfa=4, email='" + c.email + "', priv=" + std::to_string(c.priv_before));
        // With duo_email_user set, the expected calls show the email as the username of each
        // request.
        setting("duo_email_user", "Y");
        // Requests are kept across cases, so only those past this index belong to this case.
        size_t before = calls().size();
        tfa::outcome o;
        if (c.exit == -2) {
            // the terminal's input ends once the menu is shown
            o = login(user, c.steps, {}, "exec 0</dev/null;");
        } else {
            o = login(user, c.steps);
        }
        // The closed-input case expects exit 1, like the other refusals.
        EXPECT_EQ(o.exit, c.exit == -2 ? 1 : c.exit) << o.screen;
        if (!c.activity.empty()) {
            EXPECT_EQ(o.activity, c.activity);
        }
        EXPECT_EQ(o.priv, c.priv_after);
        for (const auto &t : c.screen)
            EXPECT_TRUE(contains(o.output, t)) << t << "\n" << o.output;
        for (const auto &l : c.log)
            EXPECT_TRUE(contains(o.log, l)) << l << "\n" << o.log;
        auto all = calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.calls);
    }
}

TEST_F(tfa_duo_login, the_request_date_is_english_under_a_german_language)
{
    std::string dir = rig::dir() + "/locale";
    // localedef builds the German locale into a private directory under flock, so concurrent tests
    // build it once; a directory already present counts as success.
    if (rig::run("mkdir -p " + rig::shell_quote(dir) + " && cd " + rig::shell_quote(dir) +
                 " && flock .lock sh -c 'test -d de_DE.UTF-8 || localedef -i de_DE -f UTF-8 ./de_DE.UTF-8 "
                 ">/dev/null 2>&1 || test -d de_DE.UTF-8'") != 0)
        GTEST_SKIP() << "no German locale could be made";
    add_user("duode", 5, "set_duo=1, last_tfa=4, email='allow-de@example.test'");
    setting("duo_email_user", "Y");
    // LOCPATH makes the C library look for locales in that directory.
    tfa::outcome o = login("duode", {}, {"--locale", "de_DE.UTF-8"}, "LOCPATH=" + rig::shell_quote(dir));
    EXPECT_EQ(o.exit, 0) << o.screen << o.log;
    auto r = service->requests();
    ASSERT_EQ(r.size(), 1u);
    // One request with a null problem, as in the other accepted logins.
    EXPECT_TRUE(contains(r[0], "\"problem\": null")) << r[0];
}

}  // namespace
