// The hand-offs of the web panel: its terminal's token and the SAML token,
// each good only for its own user, address and time window, and the rule
// that ties a login to an open web-panel session.
#include "login/handoff.h"

#include "login_fixture.h"

#include "common/text.h"
#include "config/kr_conf.h"

#include <string>

namespace {

using logintest::child_result;
using logintest::encrypt_field;
using logintest::in_child;

// One probe of handoff_time_ok: the stamp lies offset seconds from now, with the given lifetime in
// seconds.
struct window_case {
    long long stamp_offset;  // stamp = now + offset
    long long lifetime;
    bool ok;
};

TEST(handoff_window, a_token_is_good_from_shortly_before_its_stamp_until_its_lifetime_ends)
{
    // A fixed clock keeps the table independent of the real time.
    const time_t now = 1800000000;
    // From the rows: a stamp up to `lifetime` seconds old passes and one second more fails; a
    // stamp up to 30 seconds ahead passes, yet 60 ahead fails even with a lifetime of 7200.
    const window_case cases[] = {
        {0, 30, true},    {-30, 30, true},   {-31, 30, false}, {30, 30, true},
        {31, 30, false},  {86400, 30, false}, {-7200, 7200, true}, {-7201, 7200, false},
        {60, 7200, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(handoff_time_ok(now + c.stamp_offset, now, c.lifetime), c.ok) << c.stamp_offset << "/" << c.lifetime;
    EXPECT_FALSE(handoff_time_ok(0, now, 30));
    // Stamp -5 against now 10 is only 15 seconds old, inside 30, yet refused.
    EXPECT_FALSE(handoff_time_ok(-5, 10, 30));
}

// Each test starts with one user whose id and e-mail are loaded into current_user, a 7200-second
// cookie expiration and SAML hand-offs allowed.
class handoff : public logintest::login_db {
protected:
    void SetUp() override
    {
        login_db::SetUp();
        current_user.id = add_user("alice", "`email`='alice@example.test'");
        set_field(current_user.email, "alice@example.test");
        // The SAML rows accept a stamp 7200 seconds old and refuse one 7201 seconds old.
        db_config.cookie_expiration = 7200;
        site_settings.skip_2fa_saml = 'Y';
    }
    std::string id() const { return std::to_string(current_user.id); }
};

struct web_case {
    const char *name;
    std::string client;
    std::string token;  // "" : the field stays empty; "!" : not decryptable
    bool accepted;
};

TEST_F(handoff, the_web_terminal_token_vouches_only_for_a_fresh_login_of_its_user_from_the_gateway)
{
    const time_t now = time(nullptr);
    auto at = [&](long long offset) { return std::to_string(now + offset); };
    // The token is id#stamp, encrypted into current_user.ews; the rows show a 30-second age limit,
    // a third field ignored, an id that must match exactly and a client that must be the loopback
    // gateway.
    const web_case cases[] = {
        {"fresh", "127.0.0.1", id() + "#" + at(0), true},
        {"30 seconds old", "127.0.0.1", id() + "#" + at(-30), true},
        {"31 seconds old", "127.0.0.1", id() + "#" + at(-31), false},
        {"a little ahead of the clock", "127.0.0.1", id() + "#" + at(20), true},
        {"from the future", "127.0.0.1", id() + "#" + at(3600), false},
        {"another user's", "127.0.0.1", std::to_string(current_user.id + 1) + "#" + at(0), false},
        {"id with a suffix", "127.0.0.1", id() + "x#" + at(0), false},
        {"with a third field", "127.0.0.1", id() + "#" + at(0) + "#x", true},
        {"no time", "127.0.0.1", id() + "#", false},
        {"no separator", "127.0.0.1", id(), false},
        {"from another address", "10.0.0.1", id() + "#" + at(0), false},
        {"not decryptable", "127.0.0.1", "!", false},
        {"none", "127.0.0.1", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // "!" maps to a fixed field value that does not decrypt to a token; the empty token leaves
        // the field empty.
        set_field(current_user.ews, c.token.empty() ? "" : c.token == "!" ? "bm90IGEgdG9rZW4=" : encrypt_field(c.token));
        set_field(client_ip, c.client);
        // Reset on every row, so a refusal can be told from an earlier acceptance by login_mode.
        set_field(login_mode, "System");
        EXPECT_EQ(accept_web_handoff(now), c.accepted);
        // Acceptance switches login_mode to WEB; a refusal leaves it as it was.
        EXPECT_STREQ(login_mode, c.accepted ? "WEB" : "System");
    }
}

struct saml_case {
    const char *name;
    std::string last_login_from;
    std::string token;
    char skip_2fa_saml;
    bool accepted;
    const char *log;  // the line the attempt leaves, or ""
};

TEST_F(handoff, the_saml_token_vouches_only_for_its_user_address_and_lifetime)
{
    const time_t now = time(nullptr);
    auto at = [&](long long offset) { return std::to_string(now + offset); };
    // The identity part is the client address, the e-mail and the user id run together with no
    // separators, followed by '#' and the stamp.
    const std::string who = "10.1.2.3alice@example.test" + id();
    const saml_case cases[] = {
        {"fresh", "10.1.2.3", who + "#" + at(-10), 'Y', true, "SAML auth verified\n"},
        {"at the end of its life", "10.1.2.3", who + "#" + at(-7200), 'Y', true, "SAML auth verified\n"},
        {"expired", "10.1.2.3", who + "#" + at(-7201), 'Y', false, "SAML auth timed out\n"},
        {"from the future", "10.1.2.3", who + "#" + at(600), 'Y', false, "SAML auth timed out\n"},
        {"no time", "10.1.2.3", who, 'Y', false, "SAML auth timed out\n"},
        {"another user's", "10.1.2.3", "10.1.2.3alice@example.test" + std::to_string(current_user.id + 1) + "#" + at(0),
         'Y', false, "SAML auth info mismatch\n"},
        {"another e-mail", "10.1.2.3", "10.1.2.3mallory@example.test" + id() + "#" + at(0), 'Y', false,
         "SAML auth info mismatch\n"},
        {"last login from elsewhere", "10.9.9.9", who + "#" + at(0), 'Y', false, "SAML auth IP mismatch\n"},
        {"site does not accept SAML", "10.1.2.3", who + "#" + at(0), 'N', false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(current_user.saml_auth, encrypt_field(c.token));
        set_field(current_user.last_login_from, c.last_login_from);
        set_field(client_ip, "10.1.2.3");
        set_field(login_mode, "LDAP");
        site_settings.skip_2fa_saml = c.skip_2fa_saml;
        // Runs in a child so the hand-off's log line lands in its captured stderr; the result and
        // mode are printed to its stdout.
        child_result r = in_child([&] { printf("%d %s", accept_saml_handoff(now) ? 1 : 0, login_mode); });
        EXPECT_EQ(r.out, c.accepted ? "1 SAML" : "0 LDAP");
        // The row with skip_2fa_saml 'N' expects an empty stderr, unlike every other refusal here.
        EXPECT_EQ(r.err, c.log);
    }
}

// run_handoffs leaves one incomplete authlogs row carrying the mode it ends with; from loopback
// the fresh ews token makes it WEB.
TEST_F(handoff, every_interactive_login_leaves_an_incomplete_row_with_its_mode)
{
    struct {
        std::string client;
        const char *mode;
        bool vouched;
    } cases[] = {{"127.0.0.1", "WEB", true}, {"10.0.0.1", "System", false}};
    for (const auto &c : cases) {
        // Clearing the table lets the single-value query below read only this row.
        db.exec(db.p("DELETE FROM __PREFIX__authlogs"));
        set_field(current_user.ews, encrypt_field(id() + "#" + std::to_string(time(nullptr))));
        // Text in the form of SSH_CONNECTION: client address, client port, server address, server
        // port; the row's client_addr joins the first two with a colon.
        parse_ssh_connection((c.client + " 5000 127.0.0.1 22").c_str());
        set_field(login_mode, "System");
        EXPECT_EQ(run_handoffs(), c.vouched);
        EXPECT_EQ(db.value(db.p("SELECT CONCAT(type, '|', status, '|', mode, '|', IFNULL(reason, '-'), '|', "
                                "client_addr) FROM __PREFIX__authlogs")),
                  "login|incomplete|" + std::string(c.mode) + "|-|" + c.client + ":5000");
    }
}

struct session_case {
    std::string wse;  // SQL value
    int exit_status;
};

TEST_F(handoff, a_site_that_ties_logins_to_the_web_panel_refuses_one_without_an_open_session)
{
    site_settings.web_logout_shell = 'Y';
    // A refusal updates the activity row named by gwactivity_id, so row 1 is made first and
    // pointed at.
    db.exec(db.p("INSERT INTO __PREFIX__gwactivity_logs (id, uid, status) VALUES (1, 1, 'FAILED')"));
    gwactivity_id = 1;
    const time_t now = time(nullptr);
    // NULL, 0 and one second before now count as no open session and exit 1; a session ending an
    // hour ahead passes with 0.
    const session_case cases[] = {
        {"NULL", 1},
        {"0", 1},
        {std::to_string(now - 1), 1},
        {std::to_string(now + 3600), 0},
    };
    for (const auto &c : cases) {
        db.exec(db.p("UPDATE __PREFIX__users SET wse=" + c.wse));
        // A refusal ends the process, so the rule runs in a child whose exit status is read.
        child_result r = in_child([&] { apply_web_logout_rule(now); });
        EXPECT_EQ(r.status, c.exit_status) << c.wse;
        if (c.exit_status == 1) {
            EXPECT_NE(r.out.find("\r\nNo active web session!\r\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "No active web session\n");
            // The refusal writes the fixture user's id into the activity row along with the
            // status.
            EXPECT_EQ(db.value(db.p("SELECT CONCAT(user_id, '|', status) FROM __PREFIX__gwactivity_logs")),
                      id() + "|FAIL: No active web session. Login to web panel.");
        }
    }
    // the session's last second still counts as open
    db.exec(db.p("UPDATE __PREFIX__users SET wse=" + std::to_string(now)));
    EXPECT_EQ(in_child([&] { apply_web_logout_rule(now); }).status, 0);
    // With the rule off, even a NULL session passes.
    site_settings.web_logout_shell = 'N';
    db.exec(db.p("UPDATE __PREFIX__users SET wse=NULL"));
    EXPECT_EQ(in_child([&] { apply_web_logout_rule(now); }).status, 0);
}

}  // namespace
