// The stored-state checks of the second factor: the security code against
// its stored hash, the reuse guard of authenticator codes and the failure
// count, against the rig's database.
#include "config/secrets.h"
#include "db/user.h"
#include "login/second_factor.h"
#include "login/totp.h"
#include "testdb.h"
#include "tfa_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// crypt(3) of a text as openssl's own implementation writes it.
std::string openssl_passwd(const std::string &kind, const std::string &text)
{
    std::string out;
    rig::run("openssl passwd " + kind + " -salt Sa1tSa1t " + rig::shell_quote(text), &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class passphrase_guard {
public:
    explicit passphrase_guard(const char *p)
    {
        saved_ = log_key_material.log_passphrase;
        safe(p);
    }
    ~passphrase_guard() { safe(saved_.c_str()); }

private:
    static void safe(const char *p)
    {
        memset(log_key_material.log_passphrase, 0, sizeof log_key_material.log_passphrase);
        strncpy(log_key_material.log_passphrase, p, sizeof log_key_material.log_passphrase - 1);
    }
    std::string saved_;
};

TEST(tfa_checks, security_code_against_its_stored_forms)
{
    passphrase_guard pass("b7e2c0ffee");
    const std::string code = "Tr0ub4dor&3";
    const std::string hex = rig::sha1_hex("b7e2c0ffee" + code);
    struct code_case {
        const char *name;
        std::string stored;
        std::string typed;
        int result;
    };
    const std::vector<code_case> cases = {
        {"sha-512 crypt", openssl_passwd("-6", hex), code, 0},
        {"sha-256 crypt", openssl_passwd("-5", hex), code, 0},
        {"md5 crypt", openssl_passwd("-1", hex), code, 0},
        {"plain digest", hex, code, 0},
        {"wrong code, crypt", openssl_passwd("-6", hex), code + "x", -1},
        {"wrong code, digest", hex, "tr0ub4dor&3", -1},
        {"digest in capitals is another text", [&] {
             std::string up = hex;
             for (auto &c : up)
                 c = static_cast<char>(toupper(c));
             return up;
         }(), code, -1},
        {"hash of the code without the pass phrase", openssl_passwd("-6", rig::sha1_hex(code)), code, -1},
        {"nothing stored", "", code, -1},
        {"unusable setting", "*0", code, -1},
        {"the digest typed as the code", hex, hex, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_security_code(c.stored.c_str(), c.typed.c_str()), c.result) << c.stored;
    }
}

TEST(tfa_checks, a_long_code_is_cut_with_the_pass_phrase_to_255_characters)
{
    passphrase_guard pass("pp");
    std::string code(300, 'k');
    std::string stored = rig::sha1_hex("pp" + std::string(253, 'k'));
    EXPECT_EQ(verify_security_code(stored.c_str(), code.c_str()), 0);
    EXPECT_EQ(verify_security_code(stored.c_str(), std::string(252, 'k').c_str()), -1);
}

class tfa_store : public ::testing::Test {
protected:
    void SetUp() override
    {
        db.use_socket();
        db.exec(db.p("INSERT INTO __PREFIX__users (id, username, usergroup_id, status, priv) VALUES "
                     "(7, 'seven', 2, 1, 2), (8, 'eight', 2, 1, 0)"));
        db.exec("INSERT INTO users (id, username, usergroup_id, status, priv) VALUES (7, 'seven', 2, 1, 2)");
    }
    void TearDown() override { totp_set_clock(0); }

    std::string row(int id) const
    {
        return db.value(db.p("SELECT CONCAT(priv, ' ', gac_ts, ' ', gac_last) FROM __PREFIX__users WHERE id=" +
                             std::to_string(id)));
    }

    // every table twice: a statement that forgot the prefix changes the decoy
    rig::test_database db{"kr_", true};
};

TEST_F(tfa_store, failure_count_is_stored_for_that_user_only)
{
    for (int n : {3, 0, 5}) {
        set_user_priv(n, 7);
        EXPECT_EQ(db.value(db.p("SELECT priv FROM __PREFIX__users WHERE id=7")), std::to_string(n));
    }
    EXPECT_EQ(db.value(db.p("SELECT priv FROM __PREFIX__users WHERE id=8")), "0");
    EXPECT_EQ(db.value("SELECT priv FROM users WHERE id=7"), "2");
}

// Each counted failure is one statement that adds to the stored count; it
// counts only while the account is active and the count within the limit.
TEST_F(tfa_store, failures_are_counted_in_the_database_within_the_limit)
{
    struct count_case {
        const char *name;
        std::string before;  // columns of user 7
        int limit;
        int result;
        std::string after;  // "priv status"
    };
    const std::vector<count_case> cases = {
        {"one more", "priv=2, status=1", 3, 3, "3 1"},
        {"the last one allowed", "priv=3, status=1", 3, 4, "4 1"},
        {"none beyond the limit", "priv=4, status=1", 3, -1, "4 1"},
        {"none for a suspended account", "priv=0, status=0", 3, -1, "0 0"},
        {"a negative count starts from nothing", "priv=-5, status=1", 3, 1, "1 1"},
        {"no retries: one", "priv=0, status=1", 0, 1, "1 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(db.p("UPDATE __PREFIX__users SET " + c.before + " WHERE id=7"));
        EXPECT_EQ(count_tfa_failure(7, c.limit), c.result);
        EXPECT_EQ(db.value(db.p("SELECT CONCAT(priv, ' ', status) FROM __PREFIX__users WHERE id=7")), c.after);
    }
    EXPECT_EQ(count_tfa_failure(99, 3), -1);

    db.exec(db.p("UPDATE __PREFIX__users SET priv=2, status=1 WHERE id=7"));
    uncount_tfa_failure(7);
    uncount_tfa_failure(7);
    uncount_tfa_failure(7);
    EXPECT_EQ(db.value(db.p("SELECT priv FROM __PREFIX__users WHERE id=7")), "0");
    EXPECT_EQ(db.value(db.p("SELECT priv FROM __PREFIX__users WHERE id=8")), "0");
    EXPECT_EQ(db.value("SELECT priv FROM users WHERE id=7"), "2");

    EXPECT_EQ(load_user_status(7), 1);
    db.exec(db.p("UPDATE __PREFIX__users SET status=0 WHERE id=7"));
    EXPECT_EQ(load_user_status(7), 0);
    EXPECT_EQ(load_user_status(99), -1);
}

TEST_F(tfa_store, an_accepted_code_stays_refused_for_as_long_as_it_could_verify)
{
    // step boundaries: 1700000010 is the start of a step
    const time_t t0 = 1700000010;
    ASSERT_EQ(t0 % totp_step_seconds, 0);
    struct use {
        time_t at;
        const char *code;
        int result;
        time_t stored_ts;  // gac_ts afterwards
        const char *stored_code;
    };
    const std::vector<use> uses = {
        {t0 + 5, "123456", 0, t0 + 5, "123456"},
        {t0 + 6, "123456", -1, t0 + 5, "123456"},     // same step
        {t0 + 35, "123456", -1, t0 + 5, "123456"},    // next step
        {t0 + 89, "123456", -1, t0 + 5, "123456"},    // two steps on: it still verifies there
        {t0 + 90, "123456", 0, t0 + 90, "123456"},    // three steps on: it could not verify any more
        {t0 + 91, "654321", 0, t0 + 91, "654321"},    // another code at once
        {t0 + 92, "123456", 0, t0 + 92, "123456"},    // the previous one is no longer the last
    };
    for (const auto &u : uses) {
        SCOPED_TRACE(std::to_string(u.at - t0) + " " + u.code);
        totp_set_clock(u.at);
        EXPECT_EQ(record_totp_code(u.code, 8), u.result);
        EXPECT_EQ(row(8), "0 " + std::to_string(u.stored_ts) + " " + rig::sha1_hex(u.stored_code));
    }
}

// The letters a keyword prompt asks for must not be foreseeable: logins in
// the same second must not be asked the same ones.
TEST(tfa_checks, keyword_positions_are_distinct_and_unforeseeable)
{
    struct length_case {
        int length;
        int distinct_at_least;  // different triples in 2000 draws
    };
    const length_case cases[] = {{3, 1}, {4, 4}, {8, 40}, {40, 500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::set<std::vector<int>> seen;
        std::vector<int> hits(static_cast<size_t>(c.length), 0);
        for (int i = 0; i < 2000; ++i) {
            int pos[3] = {-1, -1, -1};
            ASSERT_EQ(draw_keyword_positions(c.length, pos), 0);
            ASSERT_TRUE(0 <= pos[0] && pos[0] < pos[1] && pos[1] < pos[2] && pos[2] < c.length)
                << pos[0] << " " << pos[1] << " " << pos[2];
            seen.insert({pos[0], pos[1], pos[2]});
            for (int p : pos)
                ++hits[static_cast<size_t>(p)];
        }
        EXPECT_GE(static_cast<int>(seen.size()), c.distinct_at_least);
        for (int p = 0; p < c.length; ++p)
            EXPECT_GT(hits[static_cast<size_t>(p)], 0) << "position " << p << " never asked";
    }
}

}  // namespace
