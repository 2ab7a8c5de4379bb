// The LDAP check against the rig's slapd: plain, StartTLS and ldaps, bound
// and anonymous, and the ways it refuses a login.
#include "login/ldap_check.h"

#include "login_fixture.h"

#include "paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

using logintest::child_result;
using logintest::encrypt_field;
using logintest::in_child;

// One kr_ldap row; the defaults describe a plain, anonymous directory searched by uid with a
// 5-second time-out and no extra filter.
struct directory {
    directory(std::string u, char tls = 'N', std::string dn = "", std::string pw = "", std::string f = "",
              std::string attr = "uid", int t = 5)
        : uris(std::move(u)), starttls(tls), binddn(std::move(dn)), bindpass(std::move(pw)), filter(std::move(f)),
          uidattr(std::move(attr)), timeout(t)
    {
    }
    std::string uris;
    char starttls;
    std::string binddn, bindpass, filter;
    std::string uidattr;
    int timeout;
};

// Each test starts with one user and activity row 1, which refusals update through gwactivity_id.
class ldap_check : public logintest::login_db {
protected:
    void SetUp() override
    {
        login_db::SetUp();
        current_user.id = add_user("alice", "`email`='alice@example.test'");
        db.exec(db.p("INSERT INTO __PREFIX__gwactivity_logs (uid, status) VALUES (1, 'FAILED')"));
        gwactivity_id = 1;
        site_settings.security_code_ldap = 'Y';
    }

    void add_directory(const directory &d)
    {
        // Empty values become NULL and the others are encrypted; uidattr is stored as plain text.
        auto enc = [](const std::string &v) { return v.empty() ? std::string("NULL") : "'" + encrypt_field(v) + "'"; };
        db.exec(db.p("INSERT INTO __PREFIX__ldap (name, timeout, starttls, uris, binddn, bindpass, basedn, filter, "
                     "uidattr, active, `rank`) VALUES ('d', " + std::to_string(d.timeout) + ", '" +
                     std::string(1, d.starttls) + "', " + enc(d.uris) + ", " + enc(d.binddn) + ", " +
                     enc(d.bindpass) + ", " + enc(rig::get("LDAP_BASE")) + ", " + enc(d.filter) + ", " +
                     (d.uidattr.empty() ? std::string("NULL") : "'" + d.uidattr + "'") + ", 'Y', 1)"));
    }

    // The check in a child: 0 and the DN, or the refusal's exit.
    child_result check()
    {
        // Runs in a child because a refusal exits; a success prints the found DN, the login mode
        // and l.kept, then frees what the check holds.
        return in_child([] {
            ldap_login l;
            run_ldap_check(l);
            printf("DN=%s|%s|%d", l.user_dn ? l.user_dn : "", login_mode, l.kept);
            release_ldap_login(l);
        });
    }

    // Reads row 1's status after the child has updated it.
    std::string status() { return db.value(db.p("SELECT status FROM __PREFIX__gwactivity_logs WHERE id=1")); }
};

struct found_case {
    const char *name;
    directory dir;
};

TEST_F(ldap_check, finds_the_user_over_every_kind_of_connection)
{
    const std::string ldap = rig::get("LDAP_URI"), ldaps = rig::get("LDAPS_URI");
    std::string ldaps_caps = ldaps;
    // Turns the five-letter scheme into capitals, so the row checks that the scheme is matched
    // without regard to case.
    ldaps_caps.replace(0, 5, "LDAPS");
    // Every row expects the same user entry under ou=people and mode LDAP; one row puts both URIs
    // in one space-separated field, another stores a time-out of 0.
    const found_case cases[] = {
        {"anonymous", {ldap}},
        {"bound", {ldap, 'N', rig::get("LDAP_ADMIN_DN"), rig::get("LDAP_ADMIN_PW")}},
        {"StartTLS", {ldap, 'Y'}},
        {"ldaps", {ldaps, 'Y'}},
        {"ldaps in capitals", {ldaps_caps, 'Y'}},
        {"ldap and ldaps together", {ldap + " " + ldaps, 'Y'}},
        {"extra filter", {ldap, 'N', "", "", "(objectClass=inetOrgPerson)"}},
        {"no time-out configured", {ldap, 'N', "", "", "", "uid", 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(db.p("DELETE FROM __PREFIX__ldap"));
        add_directory(c.dir);
        child_result r = check();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "DN=uid=alice,ou=people," + rig::get("LDAP_BASE") + "|LDAP|1") << r.err;
    }
}

struct refusal_case {
    const char *name;
    const char *login;
    directory dir;
    const char *status;
    const char *log;
};

TEST_F(ldap_check, refuses_with_the_status_of_the_step_that_failed)
{
    const std::string ldap = rig::get("LDAP_URI"), ldaps = rig::get("LDAPS_URI");
    // A directory that takes the connection and never answers.
    int hung = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port, read back with getsockname; listening
    // lets connections complete in the backlog while nothing accepts or answers them.
    ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(hung, 8), 0);
    socklen_t len = sizeof a;
    getsockname(hung, reinterpret_cast<sockaddr *>(&a), &len);
    std::string hung_uri = "ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    // The last row gives the hung directory a 1-second time-out, so the bind gives up instead of
    // waiting.
    const refusal_case cases[] = {
        {"not in the directory", "carol", {ldap}, "FAIL: User not in LDAP", "No such user in LDAP"},
        // an escaped '*' is a value: without the escape it would match anyone
        {"login name with filter characters", "*", {ldap}, "FAIL: User not in LDAP", "No such user in LDAP"},
        {"login name closing the filter", "alice)(uid=*", {ldap}, "FAIL: User not in LDAP", "No such user in LDAP"},
        {"wrong bind password", "alice", {ldap, 'N', rig::get("LDAP_ADMIN_DN"), "wrong"}, "FAIL: LDAP bind",
         "ldap_sasl_bind_s (49): Invalid credentials\n"},
        {"StartTLS on the TLS port", "alice", {"ldap://127.0.0.1:" + rig::get("LDAPS_PORT"), 'Y'}, "FAIL: LDAP TLS",
         "ldap_start_tls_s ("},
        {"no attribute name", "alice", {ldap, 'N', "", "", "", ""}, "FAIL: LDAP search", "ldap_search_ext_s ("},
        {"unknown scheme", "alice", {"nope://127.0.0.1"}, "FAIL: LDAP init", "ldap_initialize: nope://127.0.0.1 ("},
        {"directory that never answers", "alice", {hung_uri, 'N', "", "", "", "uid", 1}, "FAIL: LDAP bind",
         "ldap_sasl_bind_s (-5)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        db.exec(db.p("DELETE FROM __PREFIX__ldap"));
        add_directory(c.dir);
        // name is the login name the check searches for; each row's is copied in before the child
        // starts.
        strcpy(name, c.login);
        child_result r = check();
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(status(), c.status);
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        // Whatever step failed, the user is shown only "LDAP failed" on a line of its own.
        EXPECT_NE(r.out.find("\r\nLDAP failed\r\n"), std::string::npos) << r.out;
    }
    close(hung);
    // Of the eight refusals, five carry reason "LDAP failed", so the three rows refused as not in
    // the directory carry another reason; MIN(mode) reads LDAP.
    EXPECT_EQ(db.value(db.p("SELECT CONCAT(COUNT(*), '|', MIN(mode), '|', MIN(reason)) FROM __PREFIX__authlogs "
                            "WHERE reason='LDAP failed'")),
              "5|LDAP|LDAP failed");
}

// A site's own directory: slapd with StartTLS and ldaps whose certificate
// comes from a CA of the site, not from the installation's cacert.pem.
class site_directory {
public:
    // Builds a site CA and a server certificate for the loopback IP, loads a three-entry base into
    // an mdb database, starts slapd on two fresh ports for ldap and ldaps, and waits until an
    // anonymous search answers; any failure is recorded with ADD_FAILURE and leaves ok() false.
    site_directory()
    {
        const std::string d = dir_.path(), q = rig::shell_quote(d);
        // The server certificate names the loopback IP, is no CA and may only serve as a TLS
        // server.
        dir_.write("ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        std::string out;
        if (rig::run("cd " + q + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                     "-subj '/CN=Site CA' -keyout ca.key -out ca.pem && openssl req -newkey ec -pkeyopt "
                     "ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr && "
                     "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out "
                     "server.pem -extfile ext && mkdir db",
                     &out, true) != 0) {
            ADD_FAILURE() << out;
            return;
        }
        const std::string base = rig::get("LDAP_BASE");
        dir_.write("slapd.conf", "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
                                 "include /etc/ldap/schema/inetorgperson.schema\nmodulepath /usr/lib/ldap\n"
                                 "moduleload back_mdb\npidfile " + d + "/slapd.pid\nTLSCACertificateFile " + d +
                                     "/ca.pem\nTLSCertificateFile " + d + "/server.pem\nTLSCertificateKeyFile " + d +
                                     "/server.key\ndatabase mdb\nmaxsize 10485760\nsuffix \"" + base +
                                     "\"\ndirectory " + d + "/db\naccess to * by * read\n");
        // The dc line takes the first component's value: a base of dc=x,dc=y gives x.
        dir_.write("base.ldif", "dn: " + base + "\nobjectClass: dcObject\nobjectClass: organization\no: Site\ndc: " +
                                    base.substr(3, base.find(',') - 3) + "\n\ndn: ou=people," + base +
                                    "\nobjectClass: organizationalUnit\nou: people\n\ndn: uid=alice,ou=people," + base +
                                    "\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: Site\n");
        if (rig::run("slapadd -f " + q + "/slapd.conf -l " + q + "/base.ldif", &out, true) != 0) {
            ADD_FAILURE() << out;
            return;
        }
        // Binds two sockets to port 0 and prints the ports the kernel chose; they close when
        // python exits, leaving them free for slapd.
        rig::run("python3 -c 'import socket\nss=[socket.socket() for _ in range(2)]\nfor s in ss: "
                 "s.bind((\"127.0.0.1\",0))\nprint(*[s.getsockname()[1] for s in ss])'",
                 &out);
        std::istringstream ports(out);
        ports >> ldap_port_ >> ldaps_port_;
        // setsid detaches slapd from the test; its pid, written by $!, is read back so the
        // destructor can stop it.
        rig::run("setsid slapd -d 0 -f " + q + "/slapd.conf -h " +
                     rig::shell_quote(ldap_uri() + "/ " + ldaps_uri() + "/") + " </dev/null >" + q +
                     "/slapd.log 2>&1 & echo $! >" + q + "/pid");
        pid_ = std::atoi(rig::read_all(d + "/pid").c_str());
        // Polls up to 400 times 25 ms, about 10 seconds, for an answer on the ldap port.
        for (int i = 0; i < 400 && !ok_; ++i) {
            ok_ = rig::run("ldapsearch -x -LLL -H " + ldap_uri() + " -b " + rig::shell_quote(base) +
                           " -s base dn >/dev/null 2>&1") == 0;
            if (!ok_)
                usleep(25000);
        }
        if (!ok_)
            ADD_FAILURE() << "slapd of the site did not start: " << rig::read_all(d + "/slapd.log");
    }
    // Sends SIGTERM, then waits up to about 10 seconds until kill with signal 0 finds the process
    // gone.
    ~site_directory()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 400 && kill(pid_, 0) == 0; ++i) {
                waitpid(pid_, nullptr, WNOHANG);
                usleep(25000);
            }
        }
    }
    // Copies are deleted so only one object ever signals the slapd it started.
    site_directory(const site_directory &) = delete;
    site_directory &operator=(const site_directory &) = delete;

    bool ok() const { return ok_; }
    std::string ldap_uri() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }
    std::string ldaps_uri() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }
    std::string ca_pem() const { return rig::read_all(dir_.file("ca.pem")); }

private:
    rig::temp_dir dir_;
    int ldap_port_ = 0, ldaps_port_ = 0;
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct trust_case {
    const char *name;
    std::string uris;
    bool site_ca_in_system_store;
    const char *status;  // nullptr: found
    const char *log;
};

TEST_F(ldap_check, the_directory_certificate_is_checked_against_cacert_pem_and_the_system_store)
{
    site_directory site;
    ASSERT_TRUE(site.ok());
    // the system's trust store of this build, with the site's CA in it or not
    const std::string store_file =
        std::string(KRSH_SYSTEM_CA_DIR) + "/krsh-test-site-" + std::to_string(getpid()) + ".pem";
    ASSERT_EQ(rig::run("mkdir -p " + rig::shell_quote(KRSH_SYSTEM_CA_DIR)), 0);

    // A distrusted certificate fails StartTLS at the TLS step but ldaps at the bind step, and both
    // logs name the unknown issuer.
    const trust_case cases[] = {
        {"StartTLS, site CA in the system store", site.ldap_uri(), true, nullptr, ""},
        {"ldaps, site CA in the system store", site.ldaps_uri(), true, nullptr, ""},
        {"the installation's CA still counts", rig::get("LDAP_URI"), true, nullptr, ""},
        // a valid certificate is still required, and the log says what was wrong
        {"StartTLS, site CA nowhere", site.ldap_uri(), false, "FAIL: LDAP TLS",
         "certificate was not accepted: The certificate is NOT trusted. The certificate issuer is unknown.\n"},
        {"ldaps, site CA nowhere", site.ldaps_uri(), false, "FAIL: LDAP bind",
         "certificate was not accepted: The certificate is NOT trusted. The certificate issuer is unknown.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written or removed before each check, so each row sees only its own trust setting.
        if (c.site_ca_in_system_store)
            std::ofstream(store_file) << site.ca_pem();
        else
            unlink(store_file.c_str());
        db.exec(db.p("DELETE FROM __PREFIX__ldap"));
        add_directory({c.uris, 'Y'});
        child_result r = check();
        if (!c.status) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "DN=uid=alice,ou=people," + rig::get("LDAP_BASE") + "|LDAP|1") << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(status(), c.status);
            EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        }
    }
    // Removed at the end so later tests do not trust the site CA.
    unlink(store_file.c_str());
}

TEST_F(ldap_check, without_an_active_directory_the_login_is_refused)
{
    // The only directory row is inactive, so none is left to try.
    db.exec(db.p("INSERT INTO __PREFIX__ldap (name, uris, active) VALUES ('off', '" +
                 encrypt_field(rig::get("LDAP_URI")) + "', 'N')"));
    child_result r = check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(status(), "FAIL: No active LDAP URIs");
    EXPECT_NE(r.out.find("LDAP failed. No active LDAP URIs."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("WARNING: No LDAP assigned for the user."), std::string::npos) << r.err;
}

struct applies_case {
    int id;
    char security_code_ldap;
    char skip_verify;
    const char *web_auth;
    bool applies;
};

TEST_F(ldap_check, runs_for_everyone_but_user_1_when_the_site_authenticates_with_ldap)
{
    // From the rows: user 1 never; for others security_code_ldap 'Y' alone is enough, otherwise
    // web_auth must be exactly lowercase "ldap" with user verification not skipped.
    const applies_case cases[] = {
        {1, 'Y', 'N', "ldap", false}, {2, 'Y', 'Y', "", true},     {2, 'N', 'N', "ldap", true},
        {2, 'N', 'Y', "ldap", false}, {2, 'N', 'N', "LDAP", false}, {2, 'N', 'N', "", false},
    };
    for (const auto &c : cases) {
        current_user.id = c.id;
        site_settings.security_code_ldap = c.security_code_ldap;
        site_settings.skip_ldap_user_verify = c.skip_verify;
        strcpy(site_settings.web_auth, c.web_auth);
        EXPECT_EQ(ldap_check_applies(), c.applies) << c.id << c.security_code_ldap << c.skip_verify << c.web_auth;
    }
}

TEST(ldap_filter, login_names_are_values_only)
{
    EXPECT_EQ(ldap_user_filter("uid", "alice", ""), "(uid=alice)");
    EXPECT_EQ(ldap_user_filter("uid", "alice", "(ou=ops)"), "(&(uid=alice)(ou=ops))");
    // Each filter character becomes a backslash and two hex digits: '*' 2a, '(' 28, ')' 29, '\'
    // 5c, and NUL 00 below.
    EXPECT_EQ(ldap_user_filter("uid", "a*b(c)d\\e", ""), "(uid=a\\2ab\\28c\\29d\\5ce)");
    EXPECT_EQ(ldap_filter_escape(std::string("a\0b", 3)), "a\\00b");
    // A 2000-character name gives a filter cut to 1023 characters.
    EXPECT_EQ(ldap_user_filter("uid", std::string(2000, 'x'), "").size(), 1023u);
    EXPECT_TRUE(uris_use_ldaps("ldap://a ldaps://b"));
    EXPECT_TRUE(uris_use_ldaps("LdApS://b"));
    // Only the scheme counts, not a host name that contains "ldaps".
    EXPECT_FALSE(uris_use_ldaps("ldap://ldaps.example"));
}

}  // namespace
