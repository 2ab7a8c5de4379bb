// Runs the second-factor step of one login on the terminal it is started
// in (tests run it under tmux), against a test database, the way the
// shell's main reaches it: settings, key material, login row, error log,
// the user record and curses first. On success it writes a result file;
// every refusal ends it through the shell's own exit path.
//
// tfa_driver --socket S --db NAME --prefix P --rig-env FILE
//            --user LOGIN --log FILE --result FILE
//            [--clock EPOCH] [--client-ip IP] [--mode System|LDAP]
//            [--ldap-uri URI --ldap-dn DN] [--locale NAME]
#include "driver_db.h"

#include "common/term.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "login/second_factor.h"
#include "login/startup.h"
#include "login/totp.h"

#include <curses.h>
#include <ldap.h>
#include <mysql.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

bool all_zero(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != '\0')
            return false;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    for (const char *need : {"--socket", "--db", "--prefix", "--rig-env", "--user", "--log", "--result"})
        if (!opt.count(need)) {
            fprintf(stderr, "tfa_driver: %s missing\n", need);
            return 2;
        }

    set_main_thread();
    if (!init_crypto() || mysql_server_init(0, nullptr, nullptr) != 0 || load_key_material() < 0) {
        fputs("tfa_driver: set-up failed\n", stderr);
        return 2;
    }
    use_driver_database(opt);

    load_settings(site_settings);
    if (opt.count("--locale"))
        init_locale(opt["--locale"].c_str());
    system_uid = getuid();
    std::string ip = opt.count("--client-ip") ? opt["--client-ip"] : "127.0.0.9";
    std::string conn = ip + " 50022 127.0.0.1 22";
    parse_ssh_connection(conn.c_str());

    static std::string login = opt["--user"];
    static passwd account{};
    account.pw_name = login.data();
    account.pw_uid = system_uid;
    gateway_account = &account;

    gwactivity_id = insert_gwactivity(static_cast<unsigned>(system_uid), client_ip, client_port, server_ip, server_port);
    if (!freopen(opt["--log"].c_str(), "a", stderr))
        return 2;
    setvbuf(stderr, nullptr, _IOLBF, 0);

    load_user(login.c_str());
    safe_strncpy(login_mode, opt.count("--mode") ? opt["--mode"].c_str() : "System", sizeof login_mode);

    LDAP *ld = nullptr;
    std::string dn = opt.count("--ldap-dn") ? opt["--ldap-dn"] : "";
    if (opt.count("--ldap-uri")) {
        if (ldap_initialize(&ld, opt["--ldap-uri"].c_str()) != LDAP_SUCCESS)
            return 2;
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }

    if (opt.count("--clock"))
        totp_set_clock(static_cast<time_t>(std::atoll(opt["--clock"].c_str())));

    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (!screen)
        return 2;
    set_term(screen);
    cbreak();
    noecho();

    run_second_factor(login_mode, ld, dn.empty() ? nullptr : dn.c_str());

    const user_record &u = current_user;
    bool wiped = all_zero(u.esc, sizeof u.esc) && all_zero(u.eak, sizeof u.eak) && all_zero(u.egs, sizeof u.egs) &&
                 all_zero(u.eyk, sizeof u.eyk) && all_zero(u.eyk2, sizeof u.eyk2) &&
                 all_zero(u.saml_auth, sizeof u.saml_auth) && all_zero(u.ews, sizeof u.ews) &&
                 all_zero(site_settings.eys, sizeof site_settings.eys) &&
                 all_zero(site_settings.edhost, sizeof site_settings.edhost) &&
                 all_zero(site_settings.edikey, sizeof site_settings.edikey) &&
                 all_zero(site_settings.edskey, sizeof site_settings.edskey) && site_settings.eyc == 0;
    FILE *out = fopen(opt["--result"].c_str(), "w");
    if (out) {
        fprintf(out, "mode=%s\nlast_tfa=%d\nwiped=%s\n", login_mode, u.last_tfa, wiped ? "yes" : "no");
        fclose(out);
    }
    wprintw(stdscr, "\r\nSECOND FACTOR PASSED\r\n");
    wrefresh(stdscr);
    if (ld)
        ldap_unbind_ext(ld, nullptr, nullptr);
    endwin();
    return 0;
}
