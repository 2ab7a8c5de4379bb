// The second factor of real logins: ssh through the rig's gateway to the
// installed shell, answered in tmux.
#include "gateway.h"
#include "paths.h"
#include "rig.h"
#include "tfa_flow.h"
#include "tfa_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// True when part occurs anywhere in text; an empty part matches every text, since find returns 0
// for it.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class tfa_gateway : public ::testing::Test {
protected:
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs once
    // the first assertion fails.
    void SetUp() override
    {
        ASSERT_TRUE(g.ok());
        account = g.account(7);
        g.grant({"krsh"});
    }

    std::string ssh_command() const
    {
        // -tt makes ssh request a remote terminal even when it has no local one to copy, so the
        // shell's prompts run on a terminal that keys sent through tmux can reach.
        return "ssh " + g.client_options() + " -tt -p " + std::to_string(g.port()) + " " + account + "@127.0.0.1";
    }

    // Polls the audit table until the login is recorded as a success; the
    // limit bounds a hang only.
    bool logged_in(int limit_seconds = 60) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        while (std::chrono::steady_clock::now() < end) {
            // The count must be exactly "1": zero rows keep the loop polling, and so would a
            // second success row, which is why tests that log in twice clear the rows in between.
            if (g.value("SELECT COUNT(*) FROM kr_authlogs WHERE type='login' AND status='success'") == "1")
                return true;
            // Fifty milliseconds between queries; with the default limit of 60 seconds that is at
            // most about 1200 queries before false is returned.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string success_mode() const
    {
        // Read after logged_in has seen exactly one success row, so the query names a single mode.
        return g.value("SELECT mode FROM kr_authlogs WHERE type='login' AND status='success'");
    }

    // Both tables are emptied so the single-row checks that follow (logged_in, success_mode, the
    // activity status) see only the next login.
    void fresh_login_rows() const { g.sql("DELETE FROM kr_authlogs; DELETE FROM kr_gwactivity_logs"); }

    // The Duo stand-in, with the account and the site set up to use it.
    std::unique_ptr<tfa::fake_service> duo_for_the_account()
    {
        // The same key pair goes to the service's command line and, encrypted, into the settings,
        // so both ends use one pair.
        const char *ikey = "DIXXXXXXXXXXXXXXXXXX", *skey = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
        auto duo = std::make_unique<tfa::fake_service>(
            "tfa_duo.py", std::vector<std::string>{"--cert", rig::get("SERVER_CERT"), "--key", rig::get("SERVER_KEY"),
                                                   "--ikey", ikey, "--skey", skey});
        g.add_user(account, "`set_duo`=1, `last_tfa`=4");
        g.setting("enable_duo", "Y");
        // The host setting carries the port the service reports, so the service must exist before
        // this line.
        g.setting("edhost", g.encrypt("127.0.0.1:" + std::to_string(duo->port())));
        g.setting("edikey", g.encrypt(ikey));
        g.setting("edskey", g.encrypt(skey));
        // The returned pointer is the only owner of the service; the tests hold it for their whole
        // body.
        return duo;
    }

    rig::gateway g;
    std::string account;
};

TEST_F(tfa_gateway, security_code_after_a_wrong_answer)
{
    // esc holds the SHA-1 hex of the LOG_PASSPHRASE value with the code appended; priv starts at 1
    // so the last check shows that the successful login sets it back to 0.
    int id = g.add_user(account, "`esc`='" + rig::sha1_hex(rig::get("LOG_PASSPHRASE") + "Gw-code9") + "', `priv`=1");
    g.setting("sec_code_retry", "3");
    {
        // The screen is destroyed at the closing brace, so the session ends before the stored rows
        // are read.
        rig::tmux_screen screen(ssh_command());
        ASSERT_TRUE(screen.wait_for("Enter security code:")) << screen.capture();
        // As with tmux send-keys, -l sends the text literally, while Enter goes as a key name in a
        // call of its own.
        screen.keys({"-l", "nope"});
        screen.keys({"Enter"});
        // The text fits a count kept in priv: 1 before, 2 after the wrong answer, and 3 - 2 + 1 =
        // 2 attempts left.
        ASSERT_TRUE(screen.wait_for("Invalid. You have 2 more attempts before account suspension.")) << screen.capture();
        screen.keys({"-l", "Gw-code9"});
        screen.keys({"Enter"});
        ASSERT_TRUE(logged_in()) << screen.capture();
    }
    EXPECT_EQ(success_mode(), "System + Security Code");
    EXPECT_EQ(g.value("SELECT priv FROM kr_users WHERE id=" + std::to_string(id)), "0");
}

TEST_F(tfa_gateway, wrong_answers_suspend_the_account_and_mail_the_administrator)
{
    int id = g.add_user(account, "`esc`='" + rig::sha1_hex(rig::get("LOG_PASSPHRASE") + "Gw-code9") + "'");
    g.setting("sec_code_retry", "1");
    rig::tmux_screen screen(ssh_command());
    ASSERT_TRUE(screen.wait_for("Enter security code:")) << screen.capture();
    screen.keys({"-l", "nope"});
    screen.keys({"Enter"});
    // With sec_code_retry 1, one wrong answer leaves 1 more attempt; the second goes past it, and
    // priv ends at 2 as checked below.
    ASSERT_TRUE(screen.wait_for("Invalid. You have 1 more attempts before account suspension.")) << screen.capture();
    screen.keys({"-l", "nope"});
    screen.keys({"Enter"});
    // the rows are written before the message is shown, the mail after it:
    // it is there once the login has ended
    ASSERT_TRUE(screen.wait_for("Account suspended. Contact administrator. [E2]")) << screen.capture();
    // Exit status 1 marks the refused login.
    EXPECT_EQ(screen.wait_exit(), 1) << screen.capture();

    std::string sid = std::to_string(id);
    // CONCAT joins status, priv and reason with single spaces: status 0, a count of 2, then the
    // reason text.
    EXPECT_EQ(g.value("SELECT CONCAT(status, ' ', priv, ' ', suspend_reason) FROM kr_users WHERE id=" + sid),
              "0 2 Account suspended due to invalid two factor authentication");
    EXPECT_EQ(g.value("SELECT CONCAT(status, ' ', user_id) FROM kr_gwactivity_logs"),
              "FAIL: Account suspended due to invalid two factor authentication 0");
    EXPECT_EQ(g.value("SELECT CONCAT(reason, '|', mode) FROM kr_authlogs WHERE status='fail'"),
              "Account suspended due to invalid two factor authentication|System + Security Code");
    auto mails = g.new_mails();
    ASSERT_EQ(mails.size(), 1u);
    // The trailing CRLF makes the subject line end right after the account name, so a longer name
    // that starts with it does not match.
    EXPECT_TRUE(contains(mails[0], "SUBJECT: Account suspended - " + account + "\r\n")) << mails[0];

    // the next login is turned away before any second factor
    rig::tmux_screen again(ssh_command());
    // The suspension is found before any prompt, so the security code prompt must never appear on
    // this screen.
    EXPECT_TRUE(again.wait_for("Account is suspended")) << again.capture();
    EXPECT_FALSE(contains(again.capture(), "Enter security code")) << again.capture();
}

// Many logins of one account guessing at once share one count: together
// they get no more wrong answers checked than a single login, and each of
// them stops once the account is suspended.
TEST_F(tfa_gateway, parallel_logins_share_one_count_of_wrong_answers)
{
    const int logins = 10, limit = 3;
    int id = g.add_user(account, "`esc`='" + rig::sha1_hex(rig::get("LOG_PASSPHRASE") + "Gw-code9") + "'");
    g.setting("sec_code_retry", std::to_string(limit));
    rig::temp_dir tmp;
    auto output = [&](int i) { return tfa::plain_text(rig::read_all(tmp.file("out" + std::to_string(i)))); };
    // Counts occurrences, restarting one character after each hit, so overlapping ones count too:
    // "aaa" holds "aa" twice.
    auto count = [](const std::string &text, const std::string &part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    const std::string prompt = "Enter security code:";

    std::vector<std::unique_ptr<tfa::tmux_run>> runs;
    for (int i = 0; i < logins; ++i)
        runs.push_back(std::make_unique<tfa::tmux_run>(ssh_command(), tmp.file("out" + std::to_string(i))));
    // Every login must show its prompt before the first answer is typed, so the guesses of the
    // rounds below overlap.
    for (int i = 0; i < logins; ++i)
        ASSERT_TRUE(runs[i]->wait_for(prompt, 60)) << runs[i]->capture();

    // Round after round, a wrong answer at every login still asking; the
    // round ends when each of them asks again or has ended.
    for (int round = 0; round < limit + 3; ++round) {
        std::vector<std::pair<int, int>> asked;  // login, prompts seen before
        for (int i = 0; i < logins; ++i) {
            if (runs[i]->dead())
                continue;
            // The prompt count is taken before the answer is sent, so the wait below can tell a
            // new prompt from the one already shown.
            asked.emplace_back(i, count(output(i), prompt));
            runs[i]->keys({"-l", "nope"});
            runs[i]->keys({"Enter"});
        }
        // Once every login has ended no answer was sent, and further rounds would do nothing.
        if (asked.empty())
            break;
        for (auto [i, before] : asked) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // The wait ends on a dead login, a new prompt or sixty seconds; running out of time
            // fails nothing here, as wait_dead below is what checks that each login ended.
            while (!runs[i]->dead() && count(output(i), prompt) == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    int checked = 0;
    for (int i = 0; i < logins; ++i) {
        EXPECT_TRUE(runs[i]->wait_dead(60)) << runs[i]->capture();
        // Each "Invalid. You have" line is one wrong answer that was checked and counted; summed
        // over all ten logins it may reach limit + 1 = 4 at most.
        checked += count(output(i), "Invalid. You have");
    }
    EXPECT_LE(checked, limit + 1);

    std::string sid = std::to_string(id);
    EXPECT_EQ(g.value("SELECT CONCAT(status, ' ', suspend_reason) FROM kr_users WHERE id=" + sid),
              "0 Account suspended due to invalid two factor authentication");
    // priv ends at limit + 1 = 4, the same count the suspension test reaches with one login.
    EXPECT_EQ(g.value("SELECT priv FROM kr_users WHERE id=" + sid), std::to_string(limit + 1));
    // Every login leaves one fail row, but only one of them carries the suspension reason.
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_authlogs WHERE status='fail'"), std::to_string(logins));
    EXPECT_EQ(g.value("SELECT COUNT(*) FROM kr_authlogs WHERE reason='Account suspended due to invalid two factor "
                      "authentication'"),
              "1");
    // Exactly one suspension mail is expected, however many logins saw the suspension.
    int suspension_mails = 0;
    for (const auto &m : g.new_mails())
        suspension_mails += contains(m, "SUBJECT: Account suspended - ") ? 1 : 0;
    EXPECT_EQ(suspension_mails, 1);
}

TEST_F(tfa_gateway, authenticator_code_once_and_not_again)
{
    const std::string secret = "JBFHX9CSUMMI2IFV";
    // The secret is stored encrypted in egs, and the login is expected to ask for the
    // authenticator code.
    g.add_user(account, "`egs`='" + g.encrypt(secret) + "', `last_tfa`=2");
    g.setting("enable_google_authenticator", "Y");
    g.setting("sec_code_retry", "2");
    // One code, computed from the current time, is typed at both logins; the second login is
    // expected to refuse it as already used rather than as wrong.
    std::string code = tfa::oath_code(secret, time(nullptr));
    {
        rig::tmux_screen screen(ssh_command());
        ASSERT_TRUE(screen.wait_for("Enter Google Authenticator code:")) << screen.capture();
        screen.keys({"-l", code});
        screen.keys({"Enter"});
        ASSERT_TRUE(logged_in()) << screen.capture();
    }
    EXPECT_EQ(success_mode(), "System + Google Authenticator");

    // Clearing the rows lets the activity check at the end see the second login's row alone.
    fresh_login_rows();
    rig::tmux_screen screen(ssh_command());
    ASSERT_TRUE(screen.wait_for("Enter Google Authenticator code:")) << screen.capture();
    screen.keys({"-l", code});
    screen.keys({"Enter"});
    EXPECT_TRUE(screen.wait_for("This Google Authenticator code has been already used!")) << screen.capture();
    EXPECT_EQ(g.value("SELECT status FROM kr_gwactivity_logs"), "FAIL: Google Authenticator code reused");
}

TEST_F(tfa_gateway, duo_push)
{
    auto duo = duo_for_the_account();
    ASSERT_TRUE(duo->ok());
    {
        rig::tmux_screen screen(ssh_command());
        ASSERT_TRUE(screen.wait_for("Passcode or option (1-3):")) << screen.capture();
        // Option 1 of the menu; nothing more is typed before logged_in sees the success row.
        screen.keys({"1"});
        screen.keys({"Enter"});
        ASSERT_TRUE(logged_in()) << screen.capture();
    }
    EXPECT_EQ(success_mode(), "System + Duo Security");
    auto r = duo->requests();
    // Two requests are recorded for one push login, and each names the account and the loopback
    // address ssh connected from, with a null problem.
    ASSERT_EQ(r.size(), 2u);
    for (const auto &req : r) {
        EXPECT_TRUE(contains(req, "\"problem\": null")) << req;
        EXPECT_TRUE(contains(req, "\"username\": \"" + account + "\"")) << req;
        EXPECT_TRUE(contains(req, "\"ipaddr\": \"127.0.0.1\"")) << req;
    }
}

// The variables of the login reach no library: a key log that only the
// installation's group could write is never made by the Duo client.
TEST_F(tfa_gateway, a_key_log_variable_makes_no_file_where_only_the_installation_may_write)
{
    auto duo = duo_for_the_account();
    ASSERT_TRUE(duo->ok());
    rig::temp_dir tmp;
    const std::string group_only = tmp.file("evidence");
    // install -d creates the directory owned by root and group krsh with mode 770, so only root
    // and members of that group may write into it.
    ASSERT_EQ(rig::run("install -d -o root -g krsh -m 770 " + rig::shell_quote(group_only)), 0);
    const std::string key_log = group_only + "/keys.log";
    {
        // started as sshd would, with one variable more in the environment
        rig::tmux_screen screen("cd " + rig::shell_quote(g.home(account)) + " && exec runuser -u " + account +
                                " -- env -i PATH=/usr/bin:/bin HOME=" + rig::shell_quote(g.home(account)) +
                                " TERM=tmux-256color LANG=C.UTF-8 SSH_CONNECTION='127.0.0.1 40022 127.0.0.1 22'"
                                " SSLKEYLOGFILE=" + rig::shell_quote(key_log) + " " + rig::shell_quote(g.shell()));
        // The shell was started through runuser with env -i, so its environment holds only the
        // variables listed, SSLKEYLOGFILE among them.
        ASSERT_TRUE(screen.wait_for("Passcode or option (1-3):")) << screen.capture();
        screen.keys({"1"});
        screen.keys({"Enter"});
        ASSERT_TRUE(logged_in()) << screen.capture();
    }
    // Two requests show the service was reached with the variable set.
    EXPECT_EQ(duo->requests().size(), 2u);
    // access with F_OK fails when the path does not exist; if the file was made, its contents are
    // printed.
    EXPECT_NE(access(key_log.c_str(), F_OK), 0) << rig::read_all(key_log);
}

TEST_F(tfa_gateway, yubikey_through_the_installation_url)
{
    const std::string fixed = KRSH_YUBIKEY_URL, prefix = "https://127.0.0.1:";
    // rfind(prefix, 0) is 0 only when the URL starts with the prefix.
    ASSERT_EQ(fixed.rfind(prefix, 0), 0u) << "this build has no loopback YubiKey URL: " << fixed;
    // atoi reads the digits after the prefix and stops at the first non-digit, so a port followed
    // by "/" still parses: "8443/" gives 8443.
    int port = std::atoi(fixed.c_str() + prefix.size());
    // The lock is taken before the port is tested and stays held until the end of the test.
    tfa::port_lock lock(port);
    ASSERT_TRUE(lock.ok());
    if (!tfa::port_free(port))
        GTEST_SKIP() << "port " << port << " is taken by another program";
    const char *api_key = "8ee1027986f526147527d05748db43cdac3623bf";
    tfa::fake_service service("tfa_ykval.py", {"--port", std::to_string(port), "--cert", rig::get("SERVER_CERT"),
                                               "--key", rig::get("SERVER_KEY"), "--api-key-hex", api_key});
    ASSERT_TRUE(service.ok());
    // eyk holds the encrypted 12-character key id; the password typed at the prompt is that id
    // followed by 32 more characters.
    g.add_user(account, "`eyk`='" + g.encrypt("cccccccbcdef") + "', `last_tfa`=3");
    g.setting("enable_yubikey", "Y");
    g.setting("eyc", g.encrypt("42"));
    g.setting("eys", g.encrypt(api_key));
    {
        rig::tmux_screen screen(ssh_command());
        ASSERT_TRUE(screen.wait_for("Enter YubiKey:")) << screen.capture();
        screen.keys({"-l", "cccccccbcdef" + std::string("vvvvrrrrttttuuuunnnnllllkkkkjjjj")});
        screen.keys({"Enter"});
        ASSERT_TRUE(logged_in()) << screen.capture();
    }
    EXPECT_EQ(success_mode(), "System + Yubikey");
    // Exactly one request reached the service for the one password typed.
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
