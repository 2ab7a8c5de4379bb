// Runs one multi-server action on the terminal it is started in, against a
// test database, the way the menu reaches it: settings, key material,
// login row, the user with preferences and rights, the history, curses
// started and left again, and the menu's selection.
//
// multi_action_driver --socket S --db NAME --prefix P --rig-env FILE
//                     --user LOGIN --log FILE --home DIR
//                     --group ID (negative: the mExec list -ID) --name SELECTED
//                     [--mode 0|1|2] [--interactive 0|1] [--server ID]
// Prints "ACTION RETURNED" when the action returns.
#include "driver_db.h"

#include "common/clock.h"
#include "common/term.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "login/post_login.h"
#include "login/startup.h"
#include "menu/menu_state.h"
#include "multi/multi_action.h"
#include "session/prompt_line.h"
#include "session/server_gate.h"
#include "session/session.h"

#include <curses.h>
#include <mysql.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

int main(int argc, char **argv)
{
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    for (const char *need : {"--socket", "--db", "--prefix", "--rig-env", "--user", "--log", "--home",
                             "--group", "--name"})
        if (!opt.count(need)) {
            fprintf(stderr, "multi_action_driver: %s missing\n", need);
            return 2;
        }

    set_main_thread();
    signal(SIGINT, SIG_IGN);
    if (!init_crypto() || mysql_server_init(0, nullptr, nullptr) != 0 || init_ssh_library() != 0 ||
        load_key_material() < 0 || load_gateway_key() < 0) {
        fputs("multi_action_driver: set-up failed\n", stderr);
        return 2;
    }
    use_driver_database(opt);

    load_settings(site_settings);
    system_uid = getuid();
    parse_ssh_connection("127.0.0.9 50022 127.0.0.1 22");

    static std::string login = opt["--user"];
    static std::string home = opt["--home"];
    static passwd account{};
    account.pw_name = login.data();
    account.pw_dir = home.data();
    account.pw_uid = system_uid;
    gateway_account = &account;

    gwactivity_id =
        insert_gwactivity(static_cast<unsigned>(system_uid), client_ip, client_port, server_ip, server_port);
    if (!freopen(opt["--log"].c_str(), "a", stderr))
        return 2;
    setvbuf(stderr, nullptr, _IOLBF, 0);

    load_user(login.c_str());
    if (current_user.id == 0) {
        fputs("multi_action_driver: no such user\n", stderr);
        return 2;
    }
    load_preferences(user_preferences, current_user.id);
    load_acl_functions(acl_flags);
    safe_strncpy(terminal_type, "xterm", sizeof terminal_type);
    start_history();
    use_prompt_key_reader();

    int group = std::atoi(opt["--group"].c_str());
    if (group < 0) {
        selected_group = -1;
        selected_mexec_list_id = -group;
    } else {
        selected_group = group;
        selected_group_is_super = 'N';
        selected_mexec_list_id = -1;
    }
    set_field(selected_name, opt["--name"]);

    int mode = opt.count("--mode") ? std::atoi(opt["--mode"].c_str()) : 0;
    int interactive = opt.count("--interactive") ? std::atoi(opt["--interactive"].c_str()) : 0;

    // the one server of a copy, as the server menu's copy keys hand it
    // over: listed in the selection, then through the gate
    std::unique_ptr<server_record> server;
    if (opt.count("--server")) {
        int id = std::atoi(opt["--server"].c_str());
        load_selected_servers();
        bool listed = false;
        for (auto &s : menu_servers)
            listed = listed || s->id == id;
        server = std::make_unique<server_record>();
        if (!listed || prepare_server_session(*server, id) != gate_result::open) {
            fputs("multi_action_driver: server not in the selection\n", stderr);
            return 2;
        }
    }

    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (!screen)
        return 2;
    set_term(screen);
    endwin();

    prompt_time = clock_now();
    last_activity = prompt_time;
    run_multi_server_action(mode, server.get(), interactive);

    printf("\r\nACTION RETURNED\r\n");
    fflush(stdout);
    return 0;
}
