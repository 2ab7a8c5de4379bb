// krinfo, krlist and the server-details text: what each user may see of a
// server, the custom fields, and the lookups by name and address.
#include "db/access_support.h"

#include "common/text.h"
#include "config/kr_conf.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "session/internal_commands.h"
#include "session/server_details.h"

#include <curses.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

using namespace accesstest;

namespace {

// Standard output written by fn, caught below stdio; standard error goes
// to *err when given.
std::string stdout_of(const std::function<void()> &fn, std::string *err = nullptr)
{
    rig::temp_dir dir;
    std::string path = dir.file("stdout");
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    std::string e = rig::stderr_of(fn);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (err)
        *err = e;
    return rig::read_all(path);
}

std::string line(const std::string &label, const std::string &value)
{
    char buf[2048];
    snprintf(buf, sizeof buf, "\033[0;1m %-25s:\033[0m %s\r\n", label.c_str(), value.c_str());
    return buf;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class DetailsText : public access_db {
protected:
    void SetUp() override
    {
        access_db::SetUp();
        exec("INSERT INTO `__PREFIX__servergroups` (`id`, `name`) VALUES (1,'web'),(2,'hidden');"
             "INSERT INTO `__PREFIX__usergroup_servergroup_acls` (`usergroup_id`,`servergroup_id`) VALUES (10,1),(1,1);"
             "INSERT INTO `__PREFIX__datacenters` (`id`, `name`) VALUES (4, 'dc-north');"
             "INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `enable_ssh`, `ssh_port`, `ssh_user`, "
             "`password`, `ssh_key`, `passphrase`, `switch_user`, `switch_pass`, `switch_sudo`, `tunnel_host`, "
             "`comments`, `rackid`, `machineid`, `datacenter_id`) VALUES "
             "(1,'alpha',1,'Y',2222,'root'," + q(encrypt("root-pw")) + "," + q(encrypt("KEY-1\r\nKEY-2")) + "," +
             q(encrypt("phrase-1")) + ",NULL,NULL,'N','jump.local','first\r\n\r\nsecond','R7','M9',4),"
             "(2,'beta',1,'N',22,'beta-user'," + q(encrypt("beta-pw")) + ",NULL,NULL,'admin'," +
             q(encrypt("admin-pw")) + ",'N',NULL,'one line',NULL,NULL,NULL),"
             "(3,'gamma',2,'Y',22,'g',NULL,NULL,NULL,NULL,NULL,'N',NULL,NULL,NULL,NULL,NULL),"
             "(4,'db-main',1,'Y',22,'dba',NULL,NULL,NULL,NULL,NULL,'Y',NULL,NULL,NULL,NULL,NULL),"
             "(5,'web.example.com',1,'Y',22,'www',NULL,NULL,NULL,NULL,NULL,'N',NULL,NULL,NULL,NULL,NULL),"
             "(6,'old-db',1,'Y',22,'x',NULL,NULL,NULL,NULL,NULL,'N',NULL,NULL,NULL,NULL,NULL);"
             "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (1,'10.1.0.1',1),(2,'10.1.0.2',1),"
             "(3,'10.1.0.3',1),(4,'10.1.0.4',1),(5,'10.1.0.5',1),(6,'10.1.0.6',1);"
             "INSERT INTO `__PREFIX__ssh_users` (`id`, `username`, `password`, `unmanaged`) VALUES "
             "(5,'deploy'," + q(encrypt("deploy-pw")) + ",'Y');"
             "INSERT INTO `__PREFIX__server_fields` (`id`, `name`, `type`, `encrypted`) VALUES "
             "(1,'Owner','text',0),(2,'Backup','checkbox',0),(3,'Monitored','checkbox',0),(4,'Vault','text',1),"
             "(5,'Broken','text',1),(6,'Unset','text',0),(7,'Agreed','checkbox',0);"
             "INSERT INTO `__PREFIX__server_field_values` (`server_id`, `server_field_id`, `value`) VALUES "
             "(1,1,'ops team'),(1,2,'1'),(1,3,'yes'),(1,4," + q(encrypt("vault-secret")) + "),(1,5,'QUJD'),"
             "(1,6,''),(1,7,'0'),(2,1,'other server');"
             // the decoy tables would show other fields and servers
             "INSERT INTO `server_fields` (`id`, `name`) VALUES (1,'DECOY');"
             "INSERT INTO `server_field_values` (`server_id`, `server_field_id`, `value`) VALUES (1,1,'decoy');"
             "INSERT INTO `servers` (`id`, `name`, `servergroup_id`) VALUES (1,'decoy-db',1);");
        set_rights('Y');
        site_settings.hide_server_details = 'N';
        preferences_defaults(user_preferences);
        user_preferences.show_custom_fields_krsh = 'Y';
        current_user.user_pass_through = 'N';
        site_settings.user_pass_through = 'N';
    }

    // The krinfo answer for a server found by name, as a user sees it.
    std::string krinfo(const std::string &command, std::string *err = nullptr)
    {
        std::vector<char> buf(command.begin(), command.end());
        buf.push_back('\0');
        auto connected = std::make_unique<server_record>();
        *connected = server_record{};
        connected->id = 2;
        set_field(connected->name, "beta");
        auto container = std::make_unique<server_record>();
        *container = server_record{};
        container->id = 1;
        set_field(container->name, "alpha");
        int rc = -1;
        std::string out = stdout_of([&] { rc = run_krinfo_command(buf.data(), *connected, *container, via_host); },
                                    err);
        last_rc = rc;
        return out;
    }

    int via_host = 0;
    int last_rc = -1;
};

struct rights_case {
    const char *name;
    std::function<void()> setup;
    std::string command;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

TEST_F(DetailsText, RightsMatrix)
{
    const std::string me = gateway_account ? gateway_account->pw_name : "";
    const std::string key_lines = "\033[0;1m SSH Key                  :\033[0m  KEY-1\r\n  \r\n  KEY-2\r\n";
    const std::vector<rights_case> cases = {
        {"every right, own credentials",
         [] {},
         "krinfo alpha",
         {"\r\n\n\033[0;1mServer details:-\033[0m\r\n\n\033[0;1m" + line("Name", "alpha") + line("IP", "10.1.0.1") +
              line("SSH port", "2222") + line("SSH User", "root") + line("Tunnel host", "jump.local") +
              line("Password", "root-pw") + key_lines + line("Passphrase", "phrase-1") + line("Group", "web"),
          line("Datacenter", "dc-north") + line("Machine ID", "M9") + line("Rack ID", "R7") +
              "\033[0;1m Comments                 :\033[0m\r\n  first\r\n  second\r\n",
          line("Owner", "ops team") + line("Backup", "Yes") + line("Monitored", "No") +
              line("Vault", "vault-secret") + line("Broken", "{ERROR}") + line("Agreed", "No") + "\r\n"},
         {"Actual SSH User", "Unset", "DECOY", "other server"}},
        {"without view_ip, view_password, key and encrypted-field rights",
         [] {
             acl_flags.view_ip = 'N';
             acl_flags.view_password = 'N';
             acl_flags.view_privatekey_passphrase = 'N';
             acl_flags.view_encrypted_fields = 'N';
         },
         "krinfo alpha",
         {line("Name", "alpha") + line("SSH port", "2222"), line("Owner", "ops team")},
         {"10.1.0.1", "\033[0;1m Password", "root-pw", "SSH Key", "phrase-1", "Vault", "vault-secret", "Broken"}},
        {"enable_ssh N: no port, no SSH user; switch user and its password",
         [] {},
         "krinfo beta",
         {line("Name", "beta") + line("IP", "10.1.0.2") + line("Password", "beta-pw") + line("Group", "web") +
              line("Switch user", "admin") + line("Switch Password", "admin-pw") + line("Comments", "one line"),
          line("Owner", "other server")},
         {"SSH port", "SSH User", "ops team"}},
        {"switch password needs view_password",
         [] { acl_flags.view_password = 'N'; },
         "krinfo beta",
         {line("Switch user", "admin")},
         {"Switch Password", "admin-pw", "beta-pw"}},
        {"sudo escalation",
         [] {},
         "krinfo db-main",
         {line("Privilege Escalation", "Sudo")},
         {"Switch user"}},
        {"mapped SSH user",
         [] { current_user.ssh_user_id = 5; },
         "krinfo alpha",
         {line("Sub SSH User", "deploy") + line("Tunnel host", "jump.local") + line("Password", "deploy-pw") +
          line("Actual SSH User", "root") + line("Actual Password", "root-pw")},
         {}},
        {"mapped SSH user without view_password",
         [] {
             current_user.ssh_user_id = 5;
             acl_flags.view_password = 'N';
         },
         "krinfo alpha",
         {line("Actual SSH User", "root")},
         {"Password", "deploy-pw", "root-pw"}},
        {"mapped SSH user where the server escalates",
         [] { current_user.ssh_user_id = 5; },
         "krinfo db-main",
         {"\033[0;1m Sub SSH User             :SSH User mapping failed.\n\t\tSwitch user and privilege escalation "
          "cannot be enabled in this group.\n\t\tPlease change the group of this server.\033[0m\r\n",
          line("Password", "")},
         {"deploy-pw"}},
        {"pass-through shows no password but the actual one",
         [] { current_user.user_pass_through = 'Y'; },
         "krinfo alpha",
         {line("Pass SSH User", me) + line("Tunnel host", "jump.local") + line("Actual SSH User", "root") +
          line("Actual Password", "root-pw")},
         {"\033[0;1m Password"}},
        {"failed mapping",
         [] { current_user.ssh_user_id = 99; },
         "krinfo alpha",
         {line("SSH port", "2222") + "\033[0;1mSSH user mapping failed\033[0m\r\n\n"},
         {}},
        {"custom fields off by preference",
         [] { user_preferences.show_custom_fields_krsh = 'N'; },
         "krinfo alpha",
         {line("Rack ID", "R7")},
         {"Owner", "Backup"}},
        {"hidden details: user group 1 sees them",
         [] {
             site_settings.hide_server_details = 'Y';
             current_user.usergroup_id = 1;
         },
         "krinfo alpha",
         {line("Name", "alpha")},
         {}},
        {"hidden details: nothing for other groups",
         [] { site_settings.hide_server_details = 'Y'; },
         "krinfo alpha",
         {},
         {"alpha", "Server details"}},
        {"no view right: nothing",
         [] { acl_flags.view = 'N'; },
         "krinfo alpha",
         {},
         {"alpha", "Server details"}},
    };
    for (const rights_case &c : cases) {
        SCOPED_TRACE(c.name);
        set_rights('Y');
        set_user(100, 10);
        current_user.user_pass_through = 'N';
        site_settings.hide_server_details = 'N';
        user_preferences.show_custom_fields_krsh = 'Y';
        c.setup();
        std::string out = krinfo(c.command);
        EXPECT_EQ(last_rc, 1);
        for (const auto &part : c.shown)
            EXPECT_TRUE(has(out, part)) << "missing: " << part << "\n--- output:\n" << out;
        for (const auto &part : c.hidden)
            EXPECT_FALSE(has(out, part)) << "shown: " << part << "\n--- output:\n" << out;
        if (!c.shown.empty()) {
            EXPECT_TRUE(out.size() > 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) << out;
        }
    }
}

TEST_F(DetailsText, UndecryptableEncryptedFieldIsLogged)
{
    std::string err;
    std::string out = krinfo("krinfo alpha", &err);
    EXPECT_TRUE(has(out, line("Broken", "{ERROR}")));
    EXPECT_TRUE(has(err, "ERROR 7010\n")) << err;
}

struct lookup_case {
    std::string command;
    int rc;
    std::string shown;  // empty: no output at all
};

TEST_F(DetailsText, KrinfoLookups)
{
    const std::string not_by_name = "\r\n\n\033[0;31mCould not locate server with name\033[0m\r\n\n";
    const std::string not_by_ip = "\r\n\n\033[0;31mCould not locate server with IP\033[0m\r\n\n";
    const std::vector<lookup_case> cases = {
        {"krinfo", 1, line("Name", "beta")},
        {"krinfo   ", 1, line("Name", "beta")},
        {"krinfo alpha", 1, line("Name", "alpha")},
        {"krinfo alpha beta", 1, line("Name", "alpha")},
        {"krinfo  alpha ", 1, line("Name", "alpha")},
        {"krinfo 10.1.0.1", 1, line("Name", "alpha")},
        {"krinfo web.example.com", 1, line("Name", "web.example.com")},
        {"krinfo 10.1.0", 1, not_by_name},
        {"krinfo gamma", 1, not_by_name},
        {"krinfo 10.1.0.3", 1, not_by_ip},
        {"krinfo 10.9.9.9", 1, not_by_ip},
        {"krinfo " + std::string(100, 'n'), 1, not_by_name},
        {"krinfo " + std::string(101, 'n'), 1, "\r\n\n\033[0;31mServer name too long\033[0m\r\n\n"},
        {"krinfox", 0, ""},
        {"krinfox alpha", 0, ""},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.command);
        std::string out = krinfo(c.command);
        EXPECT_EQ(last_rc, c.rc);
        if (c.shown.empty())
            EXPECT_EQ(out, "");
        else if (c.shown.rfind("\r\n\n\033[0;31m", 0) == 0)
            EXPECT_EQ(out, c.shown);
        else
            EXPECT_TRUE(has(out, c.shown)) << out;
    }
}

// Through a host node, the bare command shows the container.
TEST_F(DetailsText, BareKrinfoThroughHostNodeShowsTheContainer)
{
    via_host = 1;
    std::string out = krinfo("krinfo");
    EXPECT_TRUE(has(out, line("SSH User", "root"))) << out;
}

std::set<std::string> listed(const std::string &out, bool &well_formed)
{
    std::set<std::string> names;
    well_formed = out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0;
    std::string body = out.substr(0, out.size() >= 2 ? out.size() - 2 : 0);
    size_t at = 0;
    while (at < body.size()) {
        if (body.compare(at, 3, "\r\n ") != 0) {
            well_formed = false;
            break;
        }
        size_t next = body.find("\r\n ", at + 3);
        names.insert(body.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        at = next == std::string::npos ? body.size() : next;
    }
    return names;
}

struct list_case {
    std::string command;
    int rc;
    std::set<std::string> names;
};

TEST_F(DetailsText, KrlistPatterns)
{
    const std::vector<list_case> cases = {
        {"krlist", 1, {"alpha", "beta", "db-main", "web.example.com", "old-db"}},
        {"krlist  ", 1, {"alpha", "beta", "db-main", "web.example.com", "old-db"}},
        {"krlist db", 1, {"db-main", "old-db"}},
        {"krlist db alpha", 1, {"db-main", "old-db"}},
        {"krlist 'x", 1, {}},
        {"krlist nothing-like-it", 1, {}},
        {"krlistdb", 0, {}},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<char> buf(c.command.begin(), c.command.end());
        buf.push_back('\0');
        int rc = -1;
        std::string out = stdout_of([&] { rc = run_krlist_command(buf.data()); });
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out, "");
            continue;
        }
        bool well_formed = false;
        EXPECT_EQ(listed(out, well_formed), c.names) << out;
        EXPECT_TRUE(well_formed) << out;
        if (c.names.empty()) {
            EXPECT_EQ(out, "\r\n");
        }
    }

    std::string long_command = "krlist " + std::string(101, 'd');
    std::vector<char> too_long(long_command.begin(), long_command.end());
    too_long.push_back('\0');
    EXPECT_EQ(stdout_of([&] { run_krlist_command(too_long.data()); }),
              "\r\n\n\033[0;31mServer name too long\033[0m\r\n\n");
}

TEST_F(DetailsText, KrlistWithoutDatabaseGoesOn)
{
    safe_strncpy(db_config.db_socket, "/nonexistent/krsh.sock", sizeof db_config.db_socket);
    char cmd[] = "krlist";
    int rc = -1;
    std::string out = stdout_of([&] { rc = run_krlist_command(cmd); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "\r\n\n\033[0;31mFailed to connect to database\033[0m\r\n\n");
}

// Stored texts reach the terminal as text: escapes that would write the
// clipboard, set the title or clear the screen, other control characters
// and C1 codes show as '?'; multi-line comments keep their lines; UTF-8
// letters stay readable.
TEST_F(DetailsText, StoredTextsAreShownWithoutTerminalControl)
{
    setlocale(LC_ALL, "C.UTF-8");
    const std::string esc = "', CHAR(27), '";
    const std::string bel = "', CHAR(7), '";
    exec("INSERT INTO `__PREFIX__servers` (`id`, `name`, `servergroup_id`, `enable_ssh`, `ssh_port`, `ssh_user`, "
         "`comments`, `rackid`) VALUES "
         "(7,'evil',1,'Y',22,CONCAT('us" + esc + "]52;c;SGk=" + bel + "er'),CONCAT('first" + esc + "[2J', "
         "CHAR(13,10), 'sec" + esc + "]0;owned" + bel + "ond'),CONCAT('r', CHAR(194,155 USING utf8mb4), '2J'))," 
         "(8,CONCAT('ev" + esc + "[H" + esc + "[2Jname'),1,'Y',22,'x',NULL,NULL);"
         "INSERT INTO `__PREFIX__ips` (`server_id`, `ip`, `main`) VALUES (7,'10.1.0.7',1),(8,'10.1.0.8',1);"
         "INSERT INTO `__PREFIX__server_fields` (`id`, `name`, `type`, `encrypted`) VALUES "
         "(8,CONCAT('Own" + esc + "[31mer'),'text',0);"
         "INSERT INTO `__PREFIX__server_field_values` (`server_id`, `server_field_id`, `value`) VALUES "
         "(7,8,CONCAT('d', CHAR(195,169 USING utf8mb4), 'lta', CHAR(13,10), 'team" + esc + "]52;c;eA==" + bel +
         "'));");
    struct shown_case {
        std::string command;
        std::vector<std::string> shown;
    };
    const std::vector<shown_case> cases = {
        {"krinfo evil",
         {line("SSH User", "us?]52;c;SGk=?er"),
          "\033[0;1m Comments                 :\033[0m\r\n  first?[2J\r\n  sec?]0;owned?ond\r\n",
          line("Rack ID", "r?2J"), line("Own?[31mer", "d\xc3\xa9lta??team?]52;c;eA==?")}},
        {"krlist ev", {"\r\n evil", "\r\n ev?[H?[2Jname"}},
    };
    for (const shown_case &c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<char> buf(c.command.begin(), c.command.end());
        buf.push_back('\0');
        std::string out = c.command.rfind("krlist", 0) == 0 ? stdout_of([&] { run_krlist_command(buf.data()); })
                                                            : krinfo(c.command);
        for (const auto &part : c.shown)
            EXPECT_TRUE(has(out, part)) << "missing: " << part << "\n--- output:\n" << out;
        for (const char *control : {"\033]", "\033[2J", "\033[H", "\033[31m", "\007", "\xc2\x9b"})
            EXPECT_FALSE(has(out, control)) << "control text shown\n--- output:\n" << out;
    }
    setlocale(LC_ALL, "C");
}

// The menu's details window draws the custom fields into its own window.
TEST_F(DetailsText, CustomFieldsInAWindow)
{
    FILE *out = fopen("/dev/null", "w");
    FILE *in = fopen("/dev/null", "r");
    ASSERT_TRUE(out && in);
    SCREEN *screen = newterm("xterm", out, in);
    ASSERT_NE(screen, nullptr);
    WINDOW *w = newwin(20, 70, 0, 0);
    wmove(w, 2, 5);
    print_custom_fields(1, 'S', w);
    auto row = [&w](int y) {
        char buf[80] = "";
        mvwinnstr(w, y, 0, buf, 70);
        std::string s(buf);
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    std::vector<std::string> rows;
    for (int y = 3; y < 10; ++y)
        rows.push_back(row(y));
    delwin(w);

    // a window too small for all of them shows them page by page
    w = newwin(5, 70, 0, 0);
    nodelay(w, TRUE);  // the page key is not waited for
    print_custom_fields(1, 'S', w);
    std::vector<std::string> last_page;
    for (int y = 0; y < 5; ++y)
        last_page.push_back(row(y));
    delwin(w);
    endwin();
    delscreen(screen);
    fclose(out);
    fclose(in);
    char expect[80];
    snprintf(expect, sizeof expect, " %-25s: %s", "Owner", "ops team");
    EXPECT_EQ(rows[0], expect);
    snprintf(expect, sizeof expect, " %-25s: %s", "Backup", "Yes");
    EXPECT_EQ(rows[1], expect);
    snprintf(expect, sizeof expect, " %-25s: %s", "Vault", "vault-secret");
    EXPECT_EQ(rows[3], expect);
    snprintf(expect, sizeof expect, " %-25s: %s", "Agreed", "No");
    EXPECT_EQ(rows[5], expect);
    EXPECT_EQ(rows[6], "");

    snprintf(expect, sizeof expect, " %-25s: %s", "Broken", "{ERROR}");
    EXPECT_EQ(last_page[0], expect);
    snprintf(expect, sizeof expect, " %-25s: %s", "Agreed", "No");
    EXPECT_EQ(last_page[1], expect);
    EXPECT_EQ(last_page[4], "");
}

}  // namespace
