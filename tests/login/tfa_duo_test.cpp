// The Duo client layer and the Duo dialogue against a service on loopback
// that checks every request's date and signature.
#include "login/duo.h"
#include "login/duo_verify.h"
#include "login/login_state.h"
#include "tfa_support.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const ikey = "DIXXXXXXXXXXXXXXXXXX";
const char *const skey = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
// The device the service lists for "someone"; requests for numbered options must name it.
const char *const device_id = "DPFZRS9FB0D46QFTM891";

// delay goes to the service script as --delay; the tests using 3 pair "slow-u" with a 1-second
// client timeout so that the wait runs out.
tfa::fake_service duo_service(int delay = 5)
{
    return tfa::fake_service("tfa_duo.py", {"--cert", rig::get("SERVER_CERT"), "--key", rig::get("SERVER_KEY"),
                                            "--ikey", ikey, "--skey", skey, "--delay", std::to_string(delay)});
}

// The running service on loopback, as host:port.
std::string host_of(const tfa::fake_service &s)
{
    return "127.0.0.1:" + std::to_string(s.port());
}

// Deleters that release through the library's own calls, also when an ASSERT returns early.
struct handle_closer {
    void operator()(duo_handle *d) const { duo_close(d); }
};
struct auth_freer {
    void operator()(duo_auth *a) const { duo_auth_free(a); }
};
using handle = std::unique_ptr<duo_handle, handle_closer>;
using auth = std::unique_ptr<duo_auth, auth_freer>;

handle open_duo(const tfa::fake_service &s, const char *secret = skey, const std::string &ca = rig::get("CA_PEM"))
{
    return handle(duo_init(host_of(s).c_str(), ikey, secret, "korvessa", ca.c_str()));
}

// The service's record of a request: "key": "value" pairs of its JSON line.
bool has(const std::string &request, const std::string &key, const std::string &value)
{
    // Matches the exact "key": "value" spacing of the service's JSON lines, so the spacing is part
    // of the check.
    return request.find("\"" + key + "\": \"" + value + "\"") != std::string::npos;
}

class client_ip_guard {
public:
    explicit client_ip_guard(const char *ip)
    {
        saved_ = client_ip;
        std::snprintf(client_ip, sizeof client_ip, "%s", ip);
    }
    ~client_ip_guard() { std::snprintf(client_ip, sizeof client_ip, "%s", saved_.c_str()); }

private:
    std::string saved_;
};

// The canonical text is date, method, lowercased host, path and the parameters sorted by name and
// percent-encoded, joined by "&": "realname" comes before "username", and the space becomes %20.
TEST(tfa_duo, request_signing_follows_the_published_example)
{
    std::string canon = duo_canonical("Tue, 21 Aug 2012 17:29:18 -0000", "POST", "API-xxxxxxxx.duosecurity.com",
                                      "/accounts/v1/account/list", {{"username", "root"}, {"realname", "First Last"}});
    EXPECT_EQ(canon,
              "Tue, 21 Aug 2012 17:29:18 -0000\nPOST\napi-xxxxxxxx.duosecurity.com\n/accounts/v1/account/list\n"
              "realname=First%20Last&username=root");
    EXPECT_EQ(duo_signature("Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ZNmk3zLJ4Ep", canon),
              "2d97d6166319781b5a3a07af39d366f491234edc");
}

// Only letters, digits and -_.~ stay as they are; a space is %20 and not '+', '+' itself is
// encoded, hex is uppercase, and each UTF-8 byte is encoded on its own.
TEST(tfa_duo, parameters_are_percent_encoded_with_only_unreserved_characters_kept)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019-_.~", "abcXYZ019-_.~"},
        {"a b+c", "a%20b%2Bc"},
        {"x@y.test", "x%40y.test"},
        {"&=%/?", "%26%3D%25%2F%3F"},
        {"\xc3\xa4", "%C3%A4"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(duo_percent_encode(in), out) << in;
}

TEST(tfa_duo, preauthentication_results)
{
    auto s = duo_service();
    ASSERT_TRUE(s.ok());
    handle duo = open_duo(s);
    ASSERT_TRUE(duo);
    struct preauth_case {
        const char *user;
        const char *result;
        const char *prompt;
    };
    // Each user name makes the service give one result. An unknown result still parses with prompt
    // "?", and prompt texts are kept verbatim, "%s%n" included, so no format is applied to them.
    const std::vector<preauth_case> cases = {
        {"allow-u", "allow", "Allowing unknown user"},
        {"deny-u", "deny", "Access denied"},
        {"enroll-u", "enroll", "Enroll an authentication device to proceed %s%n\nhttps://127.0.0.1/portal?code=x"},
        {"strange-u", "whatever", "?"},
        {"someone", "auth",
         "Duo two-factor login for someone\n\nEnter a passcode or select one of the following options:\n\n"
         " 1. Duo Push to XXX-XXX-0100\n 2. Phone call to XXX-XXX-0100\n 3. SMS passcodes to XXX-XXX-0100\n\n"
         "Passcode or option (1-3): "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        auth a(duo_auth_preauth(duo.get(), c.user, "192.0.2.7"));
        ASSERT_TRUE(a) << duo_geterr(duo.get());
        EXPECT_EQ(a->result, c.result);
        EXPECT_EQ(a->prompt_text, c.prompt);
    }
    auth a(duo_auth_preauth(duo.get(), "someone", nullptr));
    ASSERT_TRUE(a);
    // "someone" lists three factors, keyed "1" to "3" in the order shown.
    ASSERT_EQ(a->factors.size(), 3u);
    EXPECT_EQ(a->factors[0].key, "1");
    EXPECT_EQ(a->factors[0].factor, "push1");
    EXPECT_EQ(a->factors[2].factor, "sms1");

    // One request per call: the table plus the extra call. "problem": null is the service finding
    // the date and signature of that request in order.
    auto requests = s.requests();
    ASSERT_EQ(requests.size(), cases.size() + 1);
    for (const auto &r : requests) {
        EXPECT_NE(r.find("\"problem\": null"), std::string::npos) << r;
        EXPECT_TRUE(has(r, "path", "/auth/v2/preauth")) << r;
        EXPECT_TRUE(has(r, "content_type", "application/x-www-form-urlencoded")) << r;
    }
    EXPECT_TRUE(has(requests[0], "ipaddr", "192.0.2.7")) << requests[0];
    // An address is sent only when one is given; nullptr leaves ipaddr out.
    EXPECT_EQ(requests.back().find("ipaddr"), std::string::npos) << requests.back();
}

TEST(tfa_duo, authentication_calls)
{
    auto s = duo_service();
    ASSERT_TRUE(s.ok());
    handle duo = open_duo(s);
    ASSERT_TRUE(duo);
    // A user name with a blank and '@' exercises encoding inside the signed body.
    auth pre(duo_auth_preauth(duo.get(), "some one@x", "192.0.2.7"));
    ASSERT_TRUE(pre);
    struct auth_case {
        const char *factor;
        const char *value;
        const char *result;
        const char *status;
        std::vector<std::pair<std::string, std::string>> sent;
    };
    // "push1" names the listed device, a bare "push" sends device "auto", and "push7" is beyond
    // the list, so it goes as a passcode. The service answers SMS with status "sent" but result
    // "deny".
    const std::vector<auth_case> cases = {
        {"prompt", "push1", "allow", "allow", {{"factor", "push"}, {"device", device_id}}},
        {"prompt", "phone1", "deny", "deny", {{"factor", "phone"}, {"device", device_id}}},
        {"prompt", "sms1", "deny", "sent", {{"factor", "sms"}, {"device", device_id}}},
        {"prompt", "push", "allow", "allow", {{"factor", "push"}, {"device", "auto"}}},
        // a device number beyond the list, and anything else, is a passcode
        {"prompt", "push7", "deny", "deny", {{"factor", "passcode"}, {"passcode", "push7"}}},
        {"prompt", "123456", "allow", "allow", {{"factor", "passcode"}, {"passcode", "123456"}}},
        {"passcode", "654321", "allow", "allow", {{"factor", "passcode"}, {"passcode", "654321"}}},
        {"passcode", "000000", "deny", "deny", {{"factor", "passcode"}, {"passcode", "000000"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.factor) + " " + c.value);
        auth a(duo_auth_auth(duo.get(), "some one@x", c.factor, "192.0.2.7", c.value));
        ASSERT_TRUE(a) << duo_geterr(duo.get());
        EXPECT_EQ(a->result, c.result);
        EXPECT_EQ(a->status, c.status);
        // The newest request is the one this call made.
        std::string r = s.requests().back();
        EXPECT_NE(r.find("\"problem\": null"), std::string::npos) << r;
        EXPECT_TRUE(has(r, "path", "/auth/v2/auth")) << r;
        EXPECT_TRUE(has(r, "username", "some one@x")) << r;
        EXPECT_TRUE(has(r, "ipaddr", "192.0.2.7")) << r;
        for (const auto &[k, v] : c.sent)
            EXPECT_TRUE(has(r, k, v)) << r;
    }
}

TEST(tfa_duo, failures_are_reported_with_their_reason)
{
    auto s = duo_service(3);
    ASSERT_TRUE(s.ok());
    rig::temp_dir tmp;
    std::string other_ca = tmp.file("other-ca.pem");
    // A freshly made self-signed CA that did not sign the service's certificate, so verifying
    // against it fails.
    ASSERT_EQ(rig::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout " +
                       rig::shell_quote(tmp.file("k")) + " -out " + rig::shell_quote(other_ca) + " 2>/dev/null"),
              0);
    struct failure_case {
        const char *name;
        std::string secret;
        std::string ca;
        const char *user;
        int timeout;
        std::string error;
    };
    const std::vector<failure_case> cases = {
        {"wrong secret key", "0000000000000000000000000000000000000000", rig::get("CA_PEM"), "someone", 10,
         "40103: Invalid signature in request credentials"},
        {"untrusted certificate", skey, other_ca, "someone", 10, "certificate"},
        {"slow answer", skey, rig::get("CA_PEM"), "slow-u", 1, "timed out"},
        {"not json", skey, rig::get("CA_PEM"), "broken-u", 10, "not JSON"},
        {"CA file that cannot be read", skey, tmp.file("missing.pem"), "someone", 10,
         tmp.file("missing.pem") + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own handle with its own secret and CA file, and the reason is
        // matched as a substring of duo_geterr.
        handle duo = open_duo(s, c.secret.c_str(), c.ca);
        ASSERT_TRUE(duo);
        ASSERT_EQ(duo_set_timeout(duo.get(), c.timeout), DUO_OK);
        auth a(duo_auth_preauth(duo.get(), c.user, nullptr));
        EXPECT_FALSE(a);
        EXPECT_NE(std::string(duo_geterr(duo.get())).find(c.error), std::string::npos) << "[" << duo_geterr(duo.get()) << "]";
    }
}

// The CA file may be the installation's group's alone; only reading it
// takes that group. Each request, and the threads its HTTP library starts
// for it (the name resolver), run with the account's own group.
TEST(tfa_duo, requests_run_with_the_accounts_own_group)
{
    auto s = duo_service(1);
    ASSERT_TRUE(s.ok());
    // The lambda's value comes back as held.result: -1 when setup fails, 1 when no answer came, 0
    // when preauth answered.
    tfa::held_request held = tfa::groups_while_held(s, [&] {
        handle duo = open_duo(s);
        if (!duo || duo_set_timeout(duo.get(), 10) != DUO_OK)
            return -1;
        auth answer(duo_auth_preauth(duo.get(), "slow-u", nullptr));
        return answer ? 0 : 1;
    });
    EXPECT_EQ(held.result, 0);
    EXPECT_EQ(held.groups, "0");
}

TEST(tfa_duo, unusable_settings_give_no_handle)
{
    // Refused hosts: empty, with a path, with user info, with a query, or with a blank. Empty ikey
    // or skey is refused too, a bracketed IPv6 address with a port is accepted, and a zero timeout
    // is rejected.
    for (const char *host : {"", "host/path", "user@host", "host?x=1", "h ost"})
        EXPECT_EQ(duo_init(host, ikey, skey, "korvessa", nullptr), nullptr) << host;
    EXPECT_EQ(duo_init("127.0.0.1:1", "", skey, "korvessa", nullptr), nullptr);
    EXPECT_EQ(duo_init("127.0.0.1:1", ikey, "", "korvessa", nullptr), nullptr);
    handle duo(duo_init("[::1]:443", ikey, skey, "korvessa", nullptr));
    EXPECT_TRUE(duo);
    EXPECT_NE(duo_set_timeout(duo.get(), 0), DUO_OK);
}

TEST(tfa_duo, proxy_settings_of_the_environment_are_not_used)
{
    auto s = duo_service();
    ASSERT_TRUE(s.ok());
    handle duo = open_duo(s);
    // If the client used these proxy settings it would reach port 9 and fail. no_proxy is unset so
    // nothing exempts loopback.
    for (const char *v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(v, "http://127.0.0.1:9", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auth a(duo_auth_preauth(duo.get(), "allow-u", nullptr));
    // The variables are cleared before the ASSERT, so a failure does not leave them set for later
    // tests.
    for (const char *v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    ASSERT_TRUE(a) << duo_geterr(duo.get());
    EXPECT_EQ(a->result, "allow");
}

// A German locale of this test only, made once per rig.
bool german_locale()
{
    std::string dir = rig::dir() + "/locale";
    // flock serialises rigs running in parallel; the final test -d accepts a locale another
    // process finished making meanwhile.
    if (rig::run("mkdir -p " + rig::shell_quote(dir) + " && cd " + rig::shell_quote(dir) +
                 " && flock .lock sh -c 'test -d de_DE.UTF-8 || localedef -i de_DE -f UTF-8 ./de_DE.UTF-8 >/dev/null 2>&1 "
                 "|| test -d de_DE.UTF-8'") != 0)
        return false;
    // LOCPATH makes setlocale look in the rig's own locale directory.
    setenv("LOCPATH", dir.c_str(), 1);
    return setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(tfa_duo, the_date_is_english_under_a_german_user_language)
{
    if (!german_locale())
        GTEST_SKIP() << "no German locale could be made";
    // Restores the C locale and LOCPATH on every exit from the test, early ASSERTs included.
    struct restore {
        ~restore()
        {
            setlocale(LC_ALL, "C");
            unsetenv("LOCPATH");
        }
    } r;
    // the locale is in force: the C library's own date names are German
    char day[32];
    time_t saturday = 1700870400;  // Sat, 25 Nov 2023
    struct tm tm {};
    gmtime_r(&saturday, &tm);
    strftime(day, sizeof day, "%a %b", &tm);
    // Shows the German locale is in force, so the next checks prove that duo_date does not follow
    // it.
    EXPECT_STREQ(day, "Sa Nov");
    EXPECT_EQ(duo_date(saturday), "Sat, 25 Nov 2023 00:00:00 -0000");
    EXPECT_EQ(duo_date(1711929599), "Sun, 31 Mar 2024 23:59:59 -0000");

    auto s = duo_service();
    ASSERT_TRUE(s.ok());
    handle duo = open_duo(s);
    auth a(duo_auth_preauth(duo.get(), "allow-u", nullptr));
    ASSERT_TRUE(a) << duo_geterr(duo.get());
    EXPECT_EQ(a->result, "allow");
    // The service accepted the English date in a signed request.
    EXPECT_NE(s.requests().back().find("\"problem\": null"), std::string::npos) << s.requests().back();
}

// The whole dialogue of one pass on a curses screen.
struct dialogue_case {
    const char *name;
    const char *user;
    std::string keys;
    // hang_up ends the terminal's input after keys, so the dialogue meets end of input.
    bool hang_up;
    int timeout;
    int result;
    std::vector<std::string> shown;  // texts the screen must show
    std::vector<std::vector<std::pair<std::string, std::string>>> requests;  // per request: sent parameters
};

TEST(tfa_duo, dialogue_outcomes)
{
    // Delay 3 with "slow-u" and a 1-second timeout makes "slow: asked once more" time out twice.
    auto s = duo_service(3);
    ASSERT_TRUE(s.ok());
    client_ip_guard ip("198.51.100.23");
    const std::string pre = "/auth/v2/preauth", au = "/auth/v2/auth";
    // An error at preauth makes the client ask exactly once more (two preauth requests). In
    // "3\n65" the passcode is never finished, so only preauth and the SMS request are sent.
    const std::vector<dialogue_case> cases = {
        {"allowed without a prompt", "allow-u", "", false, 30, duo_allowed, {}, {{{"path", pre}}}},
        {"denied", "deny-u", "", false, 30, duo_denied, {}, {{{"path", pre}}}},
        {"enrolment", "enroll-u", "", false, 30, duo_enroll, {}, {{{"path", pre}}}},
        {"unknown result", "strange-u", "", false, 30, duo_bad_preauth, {}, {{{"path", pre}}}},
        {"no answer: asked once more", "broken-u", "", false, 30, duo_error, {}, {{{"path", pre}}, {{"path", pre}}}},
        {"slow: asked once more", "slow-u", "", false, 1, duo_error, {}, {{{"path", pre}}, {{"path", pre}}}},
        {"push by its option", "someone", "1\n", false, 30, duo_allowed,
         {"Passcode or option (1-3): ", "Success. Logging you in..."},
         {{{"path", pre}, {"ipaddr", "198.51.100.23"}},
          {{"path", au}, {"factor", "push"}, {"device", device_id}, {"ipaddr", "198.51.100.23"}}}},
        {"a call denied; its text is shown as it stands", "someone", "2\n", false, 30, duo_denied,
         {"Call ended %s"}, {{{"path", pre}}, {{"path", au}, {"factor", "phone"}}}},
        {"sms, then the passcode it sent", "someone", "3\n654321\n", false, 30, duo_allowed,
         {"New SMS passcodes sent %d", "Enter passcode : "},
         {{{"path", pre}},
          {{"path", au}, {"factor", "sms"}},
          {{"path", au}, {"factor", "passcode"}, {"passcode", "654321"}, {"ipaddr", "198.51.100.23"}}}},
        {"a passcode at the option prompt", "someone", "123456\n", false, 30, duo_allowed, {},
         {{{"path", pre}}, {{"path", au}, {"factor", "passcode"}, {"passcode", "123456"}}}},
        {"a wrong passcode", "someone", "999999\n", false, 30, duo_denied, {"Incorrect passcode"},
         {{{"path", pre}}, {{"path", au}, {"factor", "passcode"}, {"passcode", "999999"}}}},
        {"a factor by its name, typed with blanks", "someone", "pu sh\n", false, 30, duo_allowed, {},
         {{{"path", pre}}, {{"path", au}, {"factor", "push"}, {"device", "auto"}}}},
        {"input ends at the option prompt", "someone", "1", true, 30, duo_no_input, {}, {{{"path", pre}}}},
        {"input ends at the passcode prompt", "someone", "3\n65", true, 30, duo_no_input, {},
         {{{"path", pre}}, {{"path", au}, {"factor", "sms"}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Requests made before this case are skipped, so each case checks only its own.
        size_t before = s.requests().size();
        tfa::pty_screen screen;
        // Keys are typed before verify_duo runs and wait in the input until it reads them.
        screen.type(c.keys);
        if (c.hang_up)
            screen.hang_up();
        EXPECT_EQ(verify_duo(c.user, host_of(s).c_str(), ikey, skey, c.timeout), c.result);
        for (const auto &text : c.shown)
            EXPECT_TRUE(screen.wait_for(text, 5)) << screen.output();
        auto all = s.requests();
        std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(mine.size(), c.requests.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_NE(mine[i].find("\"problem\": null"), std::string::npos) << mine[i];
            EXPECT_TRUE(has(mine[i], "username", c.user)) << mine[i];
            for (const auto &[k, v] : c.requests[i])
                EXPECT_TRUE(has(mine[i], k, v)) << mine[i];
        }
    }
}

TEST(tfa_duo, no_client_address_is_sent_when_there_is_none)
{
    auto s = duo_service();
    ASSERT_TRUE(s.ok());
    // Here "NA" stands for no client address: no request carries ipaddr.
    client_ip_guard ip("NA");
    tfa::pty_screen screen;
    screen.type("1\n");
    EXPECT_EQ(verify_duo("someone", host_of(s).c_str(), ikey, skey, 30), duo_allowed);
    for (const auto &r : s.requests())
        EXPECT_EQ(r.find("ipaddr"), std::string::npos) << r;
}

TEST(tfa_duo, unusable_settings_are_an_error_without_a_request)
{
    tfa::pty_screen screen;
    // Bad host or empty secret fails before any request is made; no service runs here.
    EXPECT_EQ(verify_duo("someone", "127.0.0.1:1/x", ikey, skey, 30), duo_error);
    EXPECT_EQ(verify_duo("someone", "127.0.0.1:1", ikey, "", 30), duo_error);
}

}  // namespace
