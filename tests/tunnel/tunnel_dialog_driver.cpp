// Runs the tunnel dialog for one server on the terminal it is started in
// (tests run it under tmux), with curses set up as the menu leaves it.
// Afterwards it writes the record's user name and whether it holds a
// password to the result file.
//
// tunnel_dialog_driver --result FILE --log FILE --port SSH_PORT
//                      [--user U] [--password PW] [--fingerprint HEX]
//                      [--enable-ssh Y|N] [--client-ip IP] [--server-ip IP]
#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/servers.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "login/startup.h"
#include "session/session.h"
#include "tunnel/tunnel.h"

#include <curses.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

int main(int argc, char **argv)
{
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    if (!opt.count("--result") || !opt.count("--log") || !opt.count("--port")) {
        fputs("tunnel_dialog_driver: --result, --log and --port are needed\n", stderr);
        return 2;
    }
    if (!freopen(opt["--log"].c_str(), "a", stderr))
        return 2;
    if (!init_crypto())
        return 2;
    init_ssh_library();
    load_gateway_key();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    set_main_thread();

    site_settings = settings_record{};
    site_settings.timeout = 15;
    site_settings.use_dns = 'N';
    site_settings.tunnel_allow_all = 'N';
    set_field(client_ip, opt.count("--client-ip") ? opt["--client-ip"] : "127.0.0.1");
    set_field(server_ip, opt.count("--server-ip") ? opt["--server-ip"] : "127.0.0.1");

    auto s = std::make_unique<server_record>();
    *s = server_record{};
    s->id = 7;
    s->ssh_port = std::atoi(opt["--port"].c_str());
    set_field(s->name, "tun-dialog");
    set_field(s->ip_address, "127.0.0.1");
    s->enable_ssh = opt.count("--enable-ssh") ? opt["--enable-ssh"][0] : 'Y';
    s->use_dns = 'N';
    s->keep_password = 'Y';
    set_field(s->ssh_user, opt["--user"]);
    set_field(s->password, opt["--password"]);
    set_field(s->fingerprint, opt["--fingerprint"]);

    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    mvaddstr(0, 0, "MENU UNDER THE DIALOG");
    refresh();
    ssh_tunnel_dialog(*s);
    mvaddstr(2, 0, "DIALOG CLOSED");
    refresh();
    getch();
    endwin();

    FILE *f = fopen(opt["--result"].c_str(), "w");
    if (!f)
        return 2;
    fprintf(f, "user=%s\npassword=%s\n", s->ssh_user, s->password);
    fclose(f);
    return 0;
}
