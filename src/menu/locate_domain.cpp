/*
 * Asks for a domain on the curses screen, then leaves curses and works on the plain terminal. It
 * resolves the domain to an IPv4 address, looks up the server with that address and runs a timed
 * session through the same gate as the menu. Every outcome shows the typed domain back and waits
 * for a key.
 */
#include "menu/locate_domain.h"

#include "common/i18n.h"
#include "common/term.h"
#include "db/servers.h"
#include "db/settings.h"
#include "login/login_state.h"
#include "menu/key_loop.h"
#include "menu/menu_state.h"
#include "menu/screen_text.h"
#include "session/server_gate.h"

#include <curses.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// getnstr reads at most 99 characters into the 101-byte buffer, which leaves room for the NUL.
constexpr int max_domain_length = 99;

}  // namespace

void locate_server_by_domain()
{
    char domain[101] = {};
    // 46 bytes hold the longest text form of an IPv6 address, more than an IPv4 address needs.
    char address[46] = {};

    printw("\r\n %s: ", _("Enter the domain name"));
    refresh();
    echo();
    getnstr(domain, max_domain_length);
    noecho();
    endwin();

    // What the user typed is shown back, but never as terminal commands.
    const std::string shown = printable_text(domain);
    if (domain[0] == '\0') {
        printf("\r\n%s", _("No domain entered."));
    } else {
        int rc = resolve_host_address(domain, AF_INET, sizeof address, address);
        printf("\r\n");
        if (rc != 0) {
            if (rc == -1)
                printf("%s", _("Cannot resolve domain"));
            else
                printf("%s %d", _("Internal error"), rc == -2 ? 2 : rc == -3 ? 3 : 4);
            printf("\r\n\n");
            printf(_("Domain was: %s"), shown.c_str());
        } else {
            auto server = new_server_record();
            if (find_server_by_ip(*server, address) != 1) {
                printf("%s: %s", _("Cannot find server having IP"), address);
                printf("\r\n\n");
                printf(_("Domain was: %s [points to IP (%s)]"), shown.c_str(), address);
            } else {
                const std::string name = printable_text(server->name);
                // The gate reloads the server by its own id, so the same refusals apply as from
                // the menu.
                gate_result gate = prepare_server_session(*server, server->id);
                if (gate != gate_result::open) {
                    printf("%s", gate_refusal_text(gate));
                } else {
                    // The session is remote time, not idle time.
                    run_timed_session(*server);
                    last_activity = key_time;
                    prompt_time = key_time;
                }
                printf("\r\n\n");
                printf(_("Domain was: %s [points to IP (%s) in server (%s)]"), shown.c_str(), address, name.c_str());
            }
        }
    }
    printf("\r\n\n%s", _("Press any key to continue..."));
    wait_any_key();
}
