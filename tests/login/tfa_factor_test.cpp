// Which factor a login is asked, and the security code, LDAP password,
// access keyword and authenticator code through whole logins.
#include "tfa_flow.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using tfa::contains;

const std::string totp_secret = "JBFHX9CSUMMI2IFV";
const std::string alice_dn = "uid=alice,ou=people,dc=example,dc=test";

// One login of the choice suite. The settings and user columns decide which factors exist, and the
// other fields say what the login must show and record. An empty prompt means nothing is typed and
// the login must be refused with refusal_status and message. Otherwise the one prompt gets an
// empty answer and the login must end suspended.
struct choice_case {
    const char *name;
    std::map<std::string, std::string> settings;
    // Entries replace the all_factors value of the same column. factor_asked turns "KEYWORD_AB"
    // into an encrypted two-letter keyword, and "NULL" goes into the SQL unquoted, which clears
    // the column.
    std::map<std::string, std::string> user_columns;  // over those of every factor
    std::string group_force;      // force_tfa of group 2
    std::string prompt;           // "" : no prompt, the login is refused at once
    std::vector<std::string> log;  // lines the error log must hold
    // Texts the error log must not hold. Several cases put not_enabled here to show that no factor
    // was passed over as unavailable.
    std::vector<std::string> no_log;
    std::string refusal_status;   // for logins refused without a prompt
    std::string message;
    // Matched as a substring after "|" in the single authlogs row, so "System" would also accept a
    // longer mode such as "System + Duo Security".
    std::string mode;             // the audit row's login mode
};

// gtest prints a test parameter through this overload, so failures name the case instead of
// dumping the struct's bytes.
void PrintTo(const choice_case &c, std::ostream *os)
{
    *os << c.name;
}

// Each parameter runs in a fresh flow fixture, so the groups, the administrator and the settings
// start over for every case.
class tfa_choice : public tfa::flow, public ::testing::WithParamInterface<choice_case> {
protected:
    // every factor configured for the user; the settings decide
    std::map<std::string, std::string> all_factors() const
    {
        // The values are SQL literals, either quoted encrypted strings or a bare 1, that
        // factor_asked joins into the SET clause of add_user.
        return {{"esc", "'" + security_code_digest("sc") + "'"}, {"eak", "'" + encrypt("Sesame42") + "'"},
                {"egs", "'" + encrypt(totp_secret) + "'"}, {"eyk", "'" + encrypt("cccccccbcdef") + "'"},
                {"set_duo", "1"}};
    }
};

// eyc, eys, edhost, edikey and edskey are in setting()'s secret list, so they are stored
// encrypted. With this Duo host the preauth fails, which is what the "then Duo" case expects.
const std::map<std::string, std::string> all_enabled = {
    {"enable_access_keyword", "Y"}, {"enable_google_authenticator", "Y"}, {"enable_yubikey", "Y"},
    {"eyc", "42"},  {"eys", "00112233"},  {"enable_duo", "Y"}, {"edhost", "127.0.0.1:9"}, {"edikey", "DIX"},
    {"edskey", "secret"},
};

// base is taken by value, so all_enabled is never changed. For example, with(all_enabled,
// {{"enable_yubikey", "N"}}) keeps the other eight entries and turns only the YubiKey off.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string> &changes)
{
    for (const auto &[k, v] : changes)
        base[k] = v;
    return base;
}

// The common tail of every "... not enabled/configured" log line.
const char *const not_enabled = "not enabled/configured";

std::vector<choice_case> choice_cases()
{
    const std::string code = "Enter security code: ";
    const std::string totp = "Enter Google Authenticator code: ";
    const std::string yubikey = "Enter YubiKey: ";
    // The keyword prompt begins with letter positions that change from login to login, so only its
    // fixed tail is waited for.
    const std::string keyword = "letters of access keyword: ";
    // The cases follow one rule: a last_tfa preference (0 security code, 1 keyword, 2
    // authenticator, 3 YubiKey, 4 Duo) is used if its factor is available. Otherwise the fallback
    // tries YubiKey, Duo, authenticator, keyword and finally the security code. For example, in
    // "then the authenticator" the YubiKey and Duo are off, so with last_tfa 0 the authenticator
    // prompt comes first.
    return {
        {"a preference for the security code yields to an available factor",
         {{"enable_google_authenticator", "Y"}}, {{"last_tfa", "0"}}, "N", totp, {}, {not_enabled}, "", "",
         "System + Google Authenticator"},
        {"an unavailable preference is logged and the fallback picks the YubiKey",
         with(all_enabled, {{"enable_google_authenticator", "N"}}), {{"last_tfa", "2"}}, "N", yubikey,
         {"Google authenticator not enabled/configured\n"}, {}, "", "", "System + Yubikey"},
        {"the fallback order begins with the YubiKey", all_enabled, {{"last_tfa", "0"}}, "N", yubikey, {}, {not_enabled},
         "", "", "System + Yubikey"},
        {"then Duo", with(all_enabled, {{"enable_yubikey", "N"}}), {{"last_tfa", "0"}}, "N", "",
         {"/preauth failed: ", "Duo 2FA Failed to initialize\n"}, {not_enabled}, "FAIL: Duo initialization failed",
         "Unable to initialize Duo Security Two Factor Authentication.", "System + Duo Security"},
        {"then the authenticator",
         with(all_enabled, {{"enable_yubikey", "N"}, {"enable_duo", "N"}}), {{"last_tfa", "0"}}, "N", totp, {},
         {not_enabled}, "", "", "System + Google Authenticator"},
        {"then the keyword",
         {{"enable_access_keyword", "Y"}}, {{"last_tfa", "0"}}, "N", keyword, {}, {not_enabled}, "", "",
         "System + Access Keyword"},
        {"a preference that is available is used", all_enabled, {{"last_tfa", "1"}}, "N", keyword, {}, {not_enabled}, "",
         "", "System + Access Keyword"},
        {"a keyword too short for three letters is not offered",
         {{"enable_access_keyword", "Y"}}, {{"last_tfa", "1"}, {"eak", "KEYWORD_AB"}}, "N", code,
         {"Access keyword not enabled/configured\n"}, {}, "", "", "System + Security Code"},
        {"Duo without the user's enrolment is not offered",
         with(all_enabled, {{"enable_yubikey", "N"}}), {{"last_tfa", "4"}, {"set_duo", "0"}}, "N", totp,
         {"Duo security not enabled/configured\n"}, {}, "", "", "System + Google Authenticator"},
        {"a YubiKey without the site's client id is not offered",
         {{"enable_yubikey", "Y"}, {"eys", "00112233"}}, {{"last_tfa", "3"}}, "N", code,
         {"Yubikey not enabled/configured\n"}, {}, "", "", "System + Security Code"},
        {"a preference beyond the known ones is no preference",
         {{"enable_google_authenticator", "Y"}}, {{"last_tfa", "7"}}, "N", totp, {}, {not_enabled}, "", "",
         "System + Google Authenticator"},
        {"nothing available: the security code", {}, {{"last_tfa", "2"}}, "N", code,
         {"Google authenticator not enabled/configured\n"}, {}, "", "", "System + Security Code"},
        {"nothing available but the site forces a factor", {{"two_factor_auth", "1"}}, {{"last_tfa", "0"}}, "N", "",
         {"Two factor authentication forced, but none available\n"}, {},
         "FAIL: Two factor authentication forced, but none available",
         "Please login to Korvessa web panel and setup two factor authentication.", "System"},
        {"nothing available but the group forces a factor", {}, {{"last_tfa", "0"}}, "Y", "",
         {"Two factor authentication forced, but none available\n"}, {},
         "FAIL: Two factor authentication forced, but none available",
         "Please login to Korvessa web panel and setup two factor authentication.", "System"},
        {"no security code stored", {}, {{"last_tfa", "0"}, {"esc", "NULL"}}, "N", "", {}, {}, "FAIL: Security code not set",
         "Login to Korvessa web panel and set your security code.", "System + Security Code"},
    };
}

TEST_P(tfa_choice, factor_asked)
{
    const choice_case &c = GetParam();
    // The user columns override the full factor set, so a case only lists what differs.
    auto fields = all_factors();
    for (const auto &[k, v] : c.user_columns)
        fields[k] = v == "KEYWORD_AB" ? "'" + encrypt("ab") + "'" : v;
    // The map is sorted, so the clause comes out in key order, as in "eak='…', egs='…', esc='…',
    // eyk='…', last_tfa=0, set_duo=1".
    std::string columns;
    for (const auto &[k, v] : fields)
        columns += (columns.empty() ? "" : ", ") + k + "=" + v;
    add_user("chooser", 5, columns);
    // add_user puts the user in group 2, so this value is the group's forcing flag for the login.
    db.exec(db.p("UPDATE __PREFIX__usergroups SET force_tfa='" + c.group_force + "' WHERE id=2"));
    for (const auto &[k, v] : c.settings)
        setting(k, v);

    // Refused cases get no step; login then only waits for the driver to exit.
    std::vector<tfa::step> steps;
    if (!c.prompt.empty())
        steps.push_back({c.prompt, ""});  // an empty answer ends the one pass there is
    tfa::outcome o = login("chooser", steps);
    // stuck means a prompt never appeared; the checks that follow would be meaningless in that
    // case.
    ASSERT_FALSE(o.stuck);
    // Both endings fail: the empty answer to the offered prompt as well as the refusal before any
    // prompt.
    EXPECT_EQ(o.exit, 1);
    for (const auto &l : c.log)
        EXPECT_TRUE(contains(o.log, l)) << l << "\n" << o.log;
    for (const auto &l : c.no_log)
        EXPECT_FALSE(contains(o.log, l)) << l << "\n" << o.log;
    // Each of these logins writes exactly one authlogs row, so index 0 is the row to check.
    ASSERT_EQ(o.authlogs.size(), 1u);
    EXPECT_TRUE(contains(o.authlogs[0], "|" + c.mode)) << o.authlogs[0];
    if (!c.prompt.empty()) {
        EXPECT_EQ(o.activity, "FAIL: Account suspended due to invalid two factor authentication|0");
    } else {
        EXPECT_EQ(o.activity, c.refusal_status + "|0");
        EXPECT_TRUE(contains(o.screen, c.message)) << o.screen;
        // After a refusal without a prompt, the status in the user row is still 1.
        EXPECT_EQ(o.status, "1");
    }
}

// gtest accepts only letters, digits and underscores in parameter names. Every other byte becomes
// '_', so "then Duo" gives "then_Duo". The unsigned char cast keeps isalnum defined for bytes
// above 127.
std::string case_name(const ::testing::TestParamInfo<choice_case> &info)
{
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// choice_cases() is evaluated once, when the suite is registered.
INSTANTIATE_TEST_SUITE_P(tfa, tfa_choice, ::testing::ValuesIn(choice_cases()), case_name);

class tfa_factor : public tfa::flow {};

TEST_F(tfa_factor, security_code_passes_resets_the_count_and_wipes_the_secrets)
{
    // priv=1 and an encrypted ews token are set so that the pass can be seen resetting priv and
    // wiping the secrets.
    add_user("coder", 5, "esc='" + security_code_digest("s3cret") + "', priv=1, ews='" + encrypt("tok") + "'");
    setting("sec_code_retry", "3");
    setting("enable_duo", "N");
    setting("eyc", "42");
    setting("eys", "00112233");
    tfa::outcome o = login("coder", {{"Enter security code: ", "s3cret"}});
    EXPECT_EQ(o.exit, 0) << o.screen;
    // The result file is written only for a pass. It names the mode, the preference that was kept,
    // and whether the secrets were wiped.
    EXPECT_EQ(o.result, "mode=System + Security Code\nlast_tfa=0\nwiped=yes\n");
    EXPECT_EQ(o.priv, "0");
    // A passing login writes no authlogs row and sends no mail to the administrator.
    EXPECT_TRUE(o.authlogs.empty());
    EXPECT_TRUE(o.mails.empty());
}

TEST_F(tfa_factor, ldap_password_replaces_the_security_code_except_for_the_first_administrator)
{
    // alice's own security code is typed as a wrong LDAP password. This shows the stored code is
    // no longer accepted once security_code_ldap is on.
    add_user("alice", 5, "esc='" + security_code_digest("s3cret") + "'");
    set_user(1, "esc='" + security_code_digest("adm1n") + "'");
    setting("security_code_ldap", "Y");
    setting("sec_code_retry", "2");
    // The driver binds as alice_dn against the directory at LDAP_URI.
    const std::vector<std::string> ldap = {"--mode", "LDAP", "--ldap-uri", rig::get("LDAP_URI"), "--ldap-dn", alice_dn};

    // an empty answer binds nothing; a wrong one is counted; the right one passes
    tfa::outcome o = login("alice", {{"Enter LDAP password: ", ""},
                                     {"Empty input. You have 2 more chances.", "s3cret"},
                                     {"Invalid. You have 2 more attempts before account suspension.", "Alice-ldap1"}},
                           ldap);
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_EQ(o.result, "mode=LDAP + Security Code + LDAP\nlast_tfa=0\nwiped=yes\n");
    EXPECT_EQ(o.priv, "0");
    EXPECT_TRUE(contains(o.log, "Use LDAP auth instead of sec code. User DN: " + alice_dn + "\n")) << o.log;
    // Each match moves the search one byte on, so every occurrence is counted once. The single
    // match must be the wrong answer's failure: the empty answer made no bind, and the right one
    // left no such line.
    size_t binds = 0;
    for (size_t at = 0; (at = o.log.find("ldap_sasl_bind_s", at)) != std::string::npos; ++at)
        ++binds;
    EXPECT_EQ(binds, 1u) << o.log;
    EXPECT_TRUE(contains(o.log, "ldap_sasl_bind_s (49): Invalid credentials\n")) << o.log;

    // User 1, the first administrator, is still asked for the security code under the same LDAP
    // arguments, and its mode has no trailing "+ LDAP".
    o = login("admin", {{"Enter security code: ", "adm1n"}}, ldap);
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_EQ(o.result, "mode=LDAP + Security Code\nlast_tfa=0\nwiped=yes\n");
}

TEST_F(tfa_factor, a_directory_that_cannot_be_reached_refuses_without_counting)
{
    add_user("alice", 5, "priv=1");
    setting("security_code_ldap", "Y");
    setting("sec_code_retry", "2");
    // The URI points at a port from rig::unclaimed_port, where the bind fails with -1 instead of
    // 49.
    std::string closed = std::to_string(rig::unclaimed_port());
    tfa::outcome o = login("alice", {{"Enter LDAP password: ", "Alice-ldap1"}},
                           {"--ldap-uri", "ldap://127.0.0.1:" + closed, "--ldap-dn", alice_dn});
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.activity, "FAIL: LDAP server unavailable|0");
    ASSERT_EQ(o.authlogs.size(), 1u);
    EXPECT_EQ(o.authlogs[0], "login|fail|LDAP server unavailable|System + Security Code + LDAP");
    EXPECT_TRUE(contains(o.screen, "The LDAP server is not available. Please try again later.")) << o.screen;
    EXPECT_TRUE(contains(o.log, "ldap_sasl_bind_s (-1): Can't contact LDAP server\n")) << o.log;
    // priv stays 1, so the unreachable server did not count as a failed attempt.
    EXPECT_EQ(o.priv, "1");
    EXPECT_EQ(o.status, "1");
}

// The letters the keyword prompt asks for, read off the screen.
std::string keyword_letters(const std::string &keyword, const std::string &screen)
{
    // The last "Enter " is used, so after a wrong answer the positions of the newest prompt are
    // read.
    size_t at = screen.rfind("Enter ");
    int a = 0, b = 0, c = 0;
    // All three numbers must parse. For "Enter 2, 5, 7 letters", a=2, b=5 and c=7 select 'e', 'm'
    // and '4' of "Se5ame42", giving "em4".
    if (at == std::string::npos || sscanf(screen.c_str() + at, "Enter %d, %d, %d letters", &a, &b, &c) != 3)
        return "?";
    // The positions are 1-based and strictly increasing within the keyword. Anything else yields
    // "?", which can only be a wrong answer.
    if (a < 1 || b <= a || c <= b || c > static_cast<int>(keyword.size()))
        return "?";
    return {keyword[static_cast<size_t>(a - 1)], keyword[static_cast<size_t>(b - 1)],
            keyword[static_cast<size_t>(c - 1)]};
}

TEST_F(tfa_factor, access_keyword_letters_in_the_order_asked)
{
    const std::string keyword = "Se5ame42";
    add_user("keeper", 5, "eak='" + encrypt(keyword) + "', last_tfa=1");
    setting("enable_access_keyword", "Y");
    setting("sec_code_retry", "2");
    auto right = [&](const std::string &screen) { return keyword_letters(keyword, screen); };
    // Swapping the first and third letters gives the right letters in the wrong order. Positions
    // 2, 3 and 6 give "e5e", which a swap leaves unchanged, so "zzz" is used instead.
    auto wrong = [&](const std::string &screen) {
        std::string l = keyword_letters(keyword, screen);
        std::swap(l[0], l[2]);
        return l == keyword_letters(keyword, screen) ? std::string("zzz") : l;
    };
    // The first prompt gets the wrong answer and the retry gets the right one, each built from the
    // screen as it stands when typed.
    tfa::step first{"letters of access keyword:", "", true, wrong};
    tfa::step second{"Invalid. You have 2 more attempts", "", true, right};
    tfa::outcome o = login("keeper", {first, second});
    EXPECT_EQ(o.exit, 0) << o.screen;
    // last_tfa stays 1 because the preferred keyword was used.
    EXPECT_EQ(o.result, "mode=System + Access Keyword\nlast_tfa=1\nwiped=yes\n");
    EXPECT_EQ(o.priv, "0");
}

// columns is the start of a SET clause ending at the column that takes the junk. For example,
// "last_tfa=3, eyk=NULL, eyk2" plus "='junk'" leaves eyk empty and puts the junk in eyk2.
struct undecryptable_case {
    const char *columns;
    const char *settings_key;
    std::string status;
    std::string log;
    std::string mode;
};

TEST_F(tfa_factor, secrets_that_do_not_decrypt_refuse_the_login)
{
    const std::string junk = "bm26IKOdb2YkbeU9";  // base 64 of "not a secret"
    const std::vector<undecryptable_case> cases = {
        {"last_tfa=1, eak", "enable_access_keyword", "Access keyword decrypt failed", "ERROR 7020\n",
         "System + Access Keyword"},
        {"last_tfa=2, egs", "enable_google_authenticator", "Google Authenticator decrypt failed", "ERROR 7030\n",
         "System + Google Authenticator"},
        {"last_tfa=3, eyk", "enable_yubikey", "Yubikey decrypt failed", "ERROR 7040\n", "System + Yubikey"},
        {"last_tfa=3, eyk=NULL, eyk2", "enable_yubikey", "Yubikey decrypt failed", "ERROR 7041\n",
         "System + Yubikey"},
    };
    // Users are not removed between iterations, so each case gets a new id and name: junk5, junk6
    // and so on.
    int id = 5;
    for (const auto &c : cases) {
        // Failures are labelled with the error code the case expects.
        SCOPED_TRACE(c.log);
        std::string name = "junk" + std::to_string(id);
        add_user(name, id++, std::string(c.columns) + "='" + junk + "'");
        setting(c.settings_key, "Y");
        setting("eyc", "42");
        setting("eys", "00112233");
        // No steps: the decrypt failure refuses the login before any prompt.
        tfa::outcome o = login(name, {});
        EXPECT_EQ(o.exit, 1);
        EXPECT_EQ(o.activity, "FAIL: " + c.status + "|0");
        ASSERT_EQ(o.authlogs.size(), 1u);
        EXPECT_EQ(o.authlogs[0], "login|fail|" + c.status + "|" + c.mode);
        EXPECT_TRUE(contains(o.log, c.log)) << o.log;
        EXPECT_TRUE(contains(o.screen, "Invalid data.")) << o.screen;
        // The switch is reset so that only one case's factor is enabled during each login.
        setting(c.settings_key, "N");
    }
}

class tfa_totp_login : public tfa::flow {
protected:
    void SetUp() override
    {
        // The base SetUp must run first, since it creates the groups and the administrator that
        // add_user relies on.
        tfa::flow::SetUp();
        add_user("timer", 5, "egs='" + encrypt(totp_secret) + "', last_tfa=2");
        setting("enable_google_authenticator", "Y");
        setting("sec_code_retry", "3");
    }
    // The driver gets the time through --clock, and oath_code is given the same instant, so the
    // code matches the clock the login sees.
    tfa::outcome at(time_t t, const std::vector<tfa::step> &steps)
    {
        return login("timer", steps, {"--clock", std::to_string(static_cast<long long>(t))});
    }
    const std::string prompt = "Enter Google Authenticator code: ";
    const time_t t0 = 1800000000;  // the start of a step
};

TEST_F(tfa_totp_login, code_accepted_and_recorded)
{
    set_user(5, "priv=2");
    std::string code = tfa::oath_code(totp_secret, t0 + 4);
    tfa::outcome o = at(t0 + 4, {{prompt, code}});
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_EQ(o.result, "mode=System + Google Authenticator\nlast_tfa=2\nwiped=yes\n");
    EXPECT_EQ(o.priv, "0");
    // The accepted time and the SHA-1 hex of the code are stored, not the code itself.
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(gac_ts, ' ', gac_last) FROM __PREFIX__users WHERE id=5")),
              std::to_string(t0 + 4) + " " + rig::sha1_hex(code));
}

TEST_F(tfa_totp_login, replayed_code_is_refused_while_it_could_verify_and_keeps_the_count)
{
    std::string code = tfa::oath_code(totp_secret, t0 + 4);
    ASSERT_EQ(at(t0 + 4, {{prompt, code}}).exit, 0);

    // the same code at the next login, after two wrong guesses
    set_user(5, "priv=0");
    // The wrong guess is picked so that it can never equal the real code.
    tfa::outcome o = at(t0 + 50, {{prompt, "000000" == code ? "111111" : "000000"},
                                  {"Invalid. You have 3 more attempts", code}});
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.activity, "FAIL: Google Authenticator code reused|0");
    ASSERT_EQ(o.authlogs.size(), 1u);
    EXPECT_EQ(o.authlogs[0], "login|fail|Google Authenticator code reused|System + Google Authenticator");
    EXPECT_TRUE(contains(o.screen, "This Google Authenticator code has been already used!")) << o.screen;
    // priv 1 means only the wrong guess was counted; the refused reuse added nothing.
    EXPECT_EQ(o.priv, "1");

    // typed with a leading zero or a trailing letter it is no code at all
    o = at(t0 + 55, {{prompt, "0" + code}, {"Invalid. You have 2 more attempts", code + "x"},
                     {"Invalid. You have 1 more attempts", ""}});
    // the last notice is on the screen only until the refusal replaces it
    EXPECT_TRUE(contains(o.output, "Empty input. You have 0 more chances.")) << o.output;
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.priv, "3");
    EXPECT_EQ(o.activity, "FAIL: Account suspended due to invalid two factor authentication|0");
}

TEST_F(tfa_totp_login, replay_allowed_by_the_site)
{
    // With reuse allowed, the same code passes again at t0 + 20.
    setting("googlekey_reuse", "1");
    std::string code = tfa::oath_code(totp_secret, t0 + 4);
    ASSERT_EQ(at(t0 + 4, {{prompt, code}}).exit, 0);
    set_user(5, "priv=2");
    tfa::outcome o = at(t0 + 20, {{prompt, code}});
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_EQ(o.priv, "0");
}

TEST_F(tfa_totp_login, a_code_is_free_again_once_it_could_no_longer_verify)
{
    std::string code = tfa::oath_code(totp_secret, t0 + 4);
    ASSERT_EQ(at(t0 + 4, {{prompt, code}}).exit, 0);
    // three steps later the old code does not verify any more: wrong, but not "reused"
    tfa::outcome o = at(t0 + 95, {{prompt, code}, {"Invalid. You have 3 more attempts", tfa::oath_code(totp_secret, t0 + 95)}});
    EXPECT_EQ(o.exit, 0) << o.screen;
    EXPECT_EQ(o.priv, "0");
}

}  // namespace
