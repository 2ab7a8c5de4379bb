// Site settings: what a load and a reload make of the settings rows.
#include "db_test_support.h"

#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "db/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using dbtest::stderr_of;

// Every field as "name=value" lines, so that a difference shows by name.
std::string dump(const settings_record &s)
{
    // The three printers cover the three kinds of field: ints, single chars and texts. The line
    // order here must match first_load_defaults exactly, so a field added to settings_record needs
    // a line in both places.
    std::ostringstream o;
    auto i = [&](const char *n, int v) { o << n << '=' << v << '\n'; };
    // A zero char is printed as backslash-zero, not as nothing. This lets the use_dns case with an
    // empty value expect "\\0" and stay distinct from an empty text field.
    auto c = [&](const char *n, char v) { o << n << '=' << (v ? std::string(1, v) : std::string("\\0")) << '\n'; };
    auto t = [&](const char *n, const char *v) { o << n << '=' << v << '\n'; };
    i("timeout", s.timeout);
    i("default_ssh_port", s.default_ssh_port);
    i("log_ssh", s.log_ssh);
    i("encrypt_logs", s.encrypt_logs);
    i("shell_access_notify", s.shell_access_notify);
    i("internal_cmds", s.internal_cmds);
    i("cmd_ctrl", s.cmd_ctrl);
    i("cmd_guard", s.cmd_guard);
    i("sec_code_retry", s.sec_code_retry);
    i("two_factor_auth", s.two_factor_auth);
    i("googlekey_reuse", s.googlekey_reuse);
    i("mexec_concurrency", s.mexec_concurrency);
    i("nologin_days", s.nologin_days);
    i("eyc", s.eyc);
    i("pwexp_days", s.pwexp_days);
    i("shell_activity_timeout", s.shell_activity_timeout);
    i("shell_activity_server", s.shell_activity_server);
    i("login_fail_notification", s.login_fail_notification);
    i("change_notifications", s.change_notifications);
    c("use_dns", s.use_dns);
    c("hide_server_details", s.hide_server_details);
    c("duo_email_user", s.duo_email_user);
    c("user_pass_through", s.user_pass_through);
    c("enable_duo", s.enable_duo);
    c("enable_yubikey", s.enable_yubikey);
    c("enable_google_authenticator", s.enable_google_authenticator);
    c("enable_access_keyword", s.enable_access_keyword);
    c("security_code_ldap", s.security_code_ldap);
    c("tunnel_allow_all", s.tunnel_allow_all);
    c("skip_2fa_saml", s.skip_2fa_saml);
    c("skip_ldap_user_verify", s.skip_ldap_user_verify);
    c("mexeclist_group_menu", s.mexeclist_group_menu);
    c("web_logout_shell", s.web_logout_shell);
    t("default_ssh_user", s.default_ssh_user);
    t("sakep", s.sakep);
    t("sakepo", s.sakepo);
    t("term_title", s.term_title);
    t("web_auth", s.web_auth);
    t("default_lang", s.default_lang);
    t("env_vars", s.env_vars);
    t("eys", s.eys);
    t("edikey", s.edikey);
    t("edskey", s.edskey);
    t("edhost", s.edhost);
    t("edakey", s.edakey);
    t("motd", s.motd);
    t("nodestate", s.nodestate);
    return o.str();
}

// Turns dump's lines back into a name-to-value map, splitting each line at its first '='. A value
// containing '=' therefore stays whole, but one containing a newline would be cut apart, so no
// test value contains one.
std::map<std::string, std::string> fields_of(const settings_record &s)
{
    std::map<std::string, std::string> m;
    std::istringstream in(dump(s));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// The defaults, with the kept fields as a zeroed record has them.
const std::string first_load_defaults =
    "timeout=30\ndefault_ssh_port=22\nlog_ssh=1\nencrypt_logs=1\nshell_access_notify=0\n"
    "internal_cmds=0\ncmd_ctrl=1\ncmd_guard=0\nsec_code_retry=0\ntwo_factor_auth=0\n"
    "googlekey_reuse=0\nmexec_concurrency=100\nnologin_days=0\neyc=0\npwexp_days=0\n"
    "shell_activity_timeout=0\nshell_activity_server=0\nlogin_fail_notification=0\n"
    "change_notifications=0\nuse_dns=Y\nhide_server_details=N\nduo_email_user=N\n"
    "user_pass_through=N\nenable_duo=N\nenable_yubikey=N\nenable_google_authenticator=N\n"
    "enable_access_keyword=N\nsecurity_code_ldap=N\ntunnel_allow_all=N\nskip_2fa_saml=N\n"
    "skip_ldap_user_verify=N\nmexeclist_group_menu=N\nweb_logout_shell=N\ndefault_ssh_user=\n"
    "sakep=\nsakepo=\nterm_title=\nweb_auth=\ndefault_lang=en_US\nenv_vars=\neys=\nedikey=\n"
    "edskey=\nedhost=\nedakey=\nmotd=\nnodestate=\n";

// Makes an SQL string literal by doubling every single quote and backslash. For example, o'b\c
// becomes 'o''b\\c'. This is why the env_vars case "LANG 'X' \\Y" reaches the table and comes back
// unchanged.
std::string sql_text(const std::string &v)
{
    std::string q = "'";
    for (char ch : v) {
        if (ch == '\'' || ch == '\\')
            q += ch;
        q += ch;
    }
    return q + "'";
}

using rows_t = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each test gets a fresh database with the "kr_" prefix. SetUp needs the rig and the key material
// from CONF_DIR/kr.keys, which the encrypted fields depend on. It also fills the unprefixed table,
// so a load that read the wrong table would show timeout 99 instead of the default 30.
class Settings : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside SetUp stops the test body from running at all.
        ASSERT_TRUE(rig::available());
        ASSERT_EQ(load_key_material_from((rig::get("CONF_DIR") + "/kr.keys").c_str()), 0);
        db_.use_socket();
        // rows an unprefixed statement would read instead
        db_.exec("INSERT INTO `settings` (`name`, `value`) VALUES ('timeout', '99'), ('motd', 'decoy')");
    }

    // Replaces the whole content of kr_settings in one exec: it deletes every row, then inserts
    // one row per pair. A nullopt becomes SQL NULL, so a NULL value and an empty text can be told
    // apart. With no db given, the fixture's database is used; the reader-thread test passes its
    // second database.
    void set_rows(const rows_t &rows, const rig::test_database *db = nullptr)
    {
        const rig::test_database &d = db ? *db : db_;
        std::string sql = "DELETE FROM kr_settings;\n";
        for (const auto &[name, value] : rows)
            sql += "INSERT INTO kr_settings (`name`, `value`) VALUES (" + sql_text(name) + ", " +
                   (value ? sql_text(*value) : "NULL") + ");\n";
        d.exec(sql);
    }

    // loads into `rec` and returns what went to standard error
    std::string load(settings_record &rec)
    {
        // Wrapping the load in stderr_of lets every test check the exact error output. An empty
        // string means the load wrote nothing.
        return stderr_of([&] { load_settings(rec); });
    }

    rig::test_database db_{"kr_", true};
    // A unique_ptr lets each case swap in a fresh record through make_unique. make_unique
    // value-initialises the record, so every field starts at zero.
    std::unique_ptr<settings_record> rec_ = std::make_unique<settings_record>();
};

// With no rows at all, every field comes from the defaults, and each kept field holds the zero the
// fresh record started with.
TEST_F(Settings, EmptyTableGivesTheDefaults)
{
    EXPECT_EQ(load(*rec_), "");
    EXPECT_EQ(dump(*rec_), first_load_defaults);
}

// Each case loads a table holding only its one row and checks only that field. Numbers take their
// leading digits: "12abc" gives 12, and both "abc" and "" give 0. A NULL value leaves the default
// of 30. sec_code_retry accepts 0 to 5 and turns 7, 6 and -1 into 2. "No" keeps its first char
// 'N', while an empty value gives a zero char.
TEST_F(Settings, ValuesAreReadByType)
{
    // Shows where term_title stops growing. "Gate" gains ": ". A 78-char title gains only ":" and
    // ends at 79 chars. A 79-char title stays as it is.
    const std::string long79(79, 't'), long78(78, 't');
    struct tcase {
        const char *key;
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {"timeout", "45", "45"},
        {"timeout", "12abc", "12"},
        {"timeout", "abc", "0"},
        {"timeout", "", "0"},
        {"timeout", std::nullopt, "30"},
        {"mexec_concurrency", "-4", "-4"},
        {"use_dns", "", "\\0"},
        {"use_dns", "No", "N"},
        {"web_logout_shell", "Y", "Y"},
        {"sec_code_retry", "7", "2"},
        {"sec_code_retry", "-1", "2"},
        {"sec_code_retry", "6", "2"},
        {"sec_code_retry", "5", "5"},
        {"sec_code_retry", "0", "0"},
        {"term_title", "Gate", "Gate: "},
        {"term_title", long78, long78 + ":"},
        {"term_title", long79, long79},
        {"term_title", "", ""},
        {"default_lang", "", "en_US"},
        {"default_lang", "de_DE", "de_DE"},
        {"default_lang", "abcdefghijkl", "abcdefghij"},
        {"web_auth", "", ""},
        {"web_auth", "ldap", "ldap"},
        {"env_vars", "LANG 'X' \\Y", "LANG 'X' \\Y"},
        {"motd", std::string(9000, 'm'), std::string(8191, 'm')},
        {"nodestate", "primary", "primary"},
        {"default_ssh_user", "root", "root"},
    };
    for (const tcase &c : cases) {
        // The value is cut to 20 chars so the 9000-char motd does not flood failure messages; NULL
        // shows as the word NULL.
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.value_or("NULL").substr(0, 20));
        set_rows({{c.key, c.value}});
        // Some fields survive a reload, so a fresh record per case stops one case's values from
        // leaking into the next.
        rec_ = std::make_unique<settings_record>();
        EXPECT_EQ(load(*rec_), "");
        EXPECT_EQ(fields_of(*rec_)[c.key], c.expected);
    }
}

// key is a settings row stored encrypted. error is the line logged after the shared data-error
// line when that field fails to decrypt. kept marks the fields that hold the previous load's value
// on such a failure, which here are the four ed* keys.
struct secret_case {
    const char *key;
    const char *error;
    bool kept;
};
const secret_case secret_fields[] = {
    {"sakep", "ERROR 7220\n", false},  {"sakepo", "ERROR 7230\n", false}, {"eyc", "ERROR 7240\n", false},
    {"eys", "ERROR 7250\n", false},    {"edikey", "ERROR 7260\n", true},  {"edskey", "ERROR 7270\n", true},
    {"edhost", "ERROR 7280\n", true},  {"edakey", "ERROR 7290\n", true},
};

// eyc is read as an int, so its plaintext must be digits. The other plaintexts contain a quote, to
// check it survives encryption and storage.
std::string plain_of(const std::string &key)
{
    return key == "eyc" ? "4711" : "secret of " + key + " with 'quote'";
}

// Three loads into the same record: first valid ciphertexts, then values that cannot be decoded,
// then empty values.
TEST_F(Settings, SecretsDecryptAndAFailureKeepsOnlyTheKeptOnes)
{
    rows_t good;
    for (const secret_case &s : secret_fields)
        good.emplace_back(s.key, dbtest::encrypt_field(plain_of(s.key)));
    set_rows(good);
    EXPECT_EQ(load(*rec_), "");
    auto first = fields_of(*rec_);
    for (const secret_case &s : secret_fields)
        EXPECT_EQ(first[s.key], plain_of(s.key)) << s.key;

    // A reload whose values do not decrypt: each is logged with its code;
    // the Duo keys keep the previous load's value, the rest their default.
    rows_t bad;
    for (const secret_case &s : secret_fields)
        bad.emplace_back(s.key, "not base64!");
    set_rows(bad);
    // This load reuses rec_, so the kept fields still hold the plaintexts from the first load.
    std::string err = load(*rec_);
    auto second = fields_of(*rec_);
    for (const secret_case &s : secret_fields) {
        SCOPED_TRACE(s.key);
        // A failed field that is not kept falls back to its default: 0 for the int eyc and an
        // empty text for the others.
        std::string expected = s.kept ? plain_of(s.key) : (std::string(s.key) == "eyc" ? "0" : "");
        EXPECT_EQ(second[s.key], expected);
        EXPECT_NE(err.find(std::string("ERROR 3190: data error\n") + s.error), std::string::npos) << err;
    }
    std::string only_codes;
    for (const secret_case &s : secret_fields)
        only_codes += std::string("ERROR 3190: data error\n") + s.error;
    // Every expected pair was found above, so equal sizes prove the error output holds exactly
    // those eight pairs and nothing more.
    EXPECT_EQ(err.size(), only_codes.size()) << err;

    // empty values are not decrypted at all
    rows_t empty;
    for (const secret_case &s : secret_fields)
        empty.emplace_back(s.key, "");
    set_rows(empty);
    EXPECT_EQ(load(*rec_), "");
    // edhost still holds the plaintext carried over since the first load, because an empty value
    // neither decrypts nor replaces it. eys, which is not kept, stays empty.
    EXPECT_EQ(fields_of(*rec_)["edhost"], plain_of("edhost"));
    EXPECT_EQ(fields_of(*rec_)["eys"], "");
}

TEST_F(Settings, ReloadResetsDefaultsAndKeepsTheKeptFields)
{
    // This mixes kept fields (internal_cmds, cmd_guard, sec_code_retry, two_factor_auth,
    // googlekey_reuse and edikey) with ordinary ones. After the empty reload, only the kept ones
    // may differ from the defaults.
    set_rows({{"internal_cmds", "1"},
              {"cmd_guard", "2"},
              {"sec_code_retry", "4"},
              {"two_factor_auth", "1"},
              {"googlekey_reuse", "1"},
              {"edikey", dbtest::encrypt_field("ikey")},
              {"timeout", "99"},
              {"cmd_ctrl", "0"},
              {"use_dns", "N"},
              {"term_title", "Gate"},
              {"default_lang", "de_DE"},
              {"motd", "hello"}});
    EXPECT_EQ(load(*rec_), "");

    // the rows are deleted while the login runs
    set_rows({});
    EXPECT_EQ(load(*rec_), "");
    std::string expected = first_load_defaults;
    // Each replace edits the first match, and each "from" text appears exactly once in the
    // defaults. A missing one would make find return npos, and replace would then throw.
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"internal_cmds=0", "internal_cmds=1"},
             {"cmd_guard=0", "cmd_guard=2"},
             {"sec_code_retry=0", "sec_code_retry=4"},
             {"two_factor_auth=0", "two_factor_auth=1"},
             {"googlekey_reuse=0", "googlekey_reuse=1"},
             {"edikey=\n", "edikey=ikey\n"}})
        expected.replace(expected.find(from), from.size(), to);
    EXPECT_EQ(dump(*rec_), expected);

    // a kept value that is out of range is still clamped
    set_rows({{"sec_code_retry", "9"}});
    load(*rec_);
    set_rows({});
    load(*rec_);
    EXPECT_EQ(rec_->sec_code_retry, 2);
}

// The query fails because the table is gone, and load_settings must exit with code 1 after
// printing the whole statement. In the pattern, ".*" skips the names between the first and the
// last. The "fast" style runs the statement in a forked child.
TEST_F(Settings, FailedQueryEndsTheProcess)
{
    db_.exec("DROP TABLE kr_settings");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(load_settings(*rec_), testing::ExitedWithCode(1),
                "load_settings\\(\\): Query failed \\(SELECT `name`, `value` FROM `kr_settings` AS `settings` "
                "WHERE `name`='default_ssh_port' OR `name`='default_ssh_user' OR .* OR "
                "`name`='web_logout_shell'\\): Error: Table '.*kr_settings' doesn't exist");
}

// Only the web_logout_shell letter tells the reader which of the two sets a copy came from. Every
// other field is then checked against that same set.
TEST_F(Settings, ReaderThreadAlwaysSeesAWholeRecord)
{
    // Two databases with settings that differ in every text and number;
    // reloads alternate between them while another thread copies.
    rig::test_database other{"kr_"};
    auto rows_for = [](char letter, int number) {
        return rows_t{{"timeout", std::to_string(number)},
                      {"shell_activity_timeout", std::to_string(number)},
                      {"web_logout_shell", std::string(1, letter)},
                      {"nodestate", std::string(5, letter)},
                      {"env_vars", std::string(1000, letter)},
                      {"motd", std::string(8000, letter)}};
    };
    set_rows(rows_for('A', 111));
    set_rows(rows_for('B', 222), &other);
    const std::string names[2] = {db_.name(), other.name()};

    // Loading once before the reader starts means its first copy is already a whole A set, not a
    // zeroed record.
    load_settings(site_settings);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            settings_record s = settings_copy();
            char l = s.web_logout_shell;
            int n = l == 'A' ? 111 : 222;
            // A letter other than A or B counts as torn. So does any number or text that belongs
            // to the other set, since that means the copy mixed two loads.
            bool whole = (l == 'A' || l == 'B') && s.timeout == n && s.shell_activity_timeout == n &&
                         std::string(s.nodestate) == std::string(5, l) &&
                         std::string(s.env_vars) == std::string(1000, l) &&
                         std::string(s.motd) == std::string(8000, l);
            if (!whole)
                torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    // Odd i selects the other database (B) and even i selects db_ (A). The last pass, i = 40,
    // loads A, which is what the final check expects.
    for (int i = 1; i <= 40; ++i) {
        set_field(db_config.db_name, names[i % 2]);
        load_settings(site_settings);
    }
    stop.store(true);
    reader.join();
    // Requiring at least one read stops the torn count from passing without anything being
    // checked.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(site_settings.web_logout_shell, 'A');
}

}  // namespace
