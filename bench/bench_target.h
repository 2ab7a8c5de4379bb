// What the benchmarks of sessions share: the libraries set up as main
// sets them up, and a target server of the rig in the benchmark's own
// database.
#pragma once

#include "support/rig.h"
#include "support/targets.h"
#include "support/testdb.h"

#include "common/term.h"
#include "common/text.h"
#include "config/secrets.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/startup.h"
#include "session/session.h"

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The rig and its targets run and the libraries are set up; false after
// saying why not (on standard error, under the benchmark's name).
inline bool set_up(const char *name)
{
    if (!rig::available() || !rig::targets_available()) {
        fprintf(stderr, "%s: the rig and its targets must run (scripts/rig/start, scripts/rig/targets)\n", name);
        return false;
    }
    set_main_thread();
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (!init_crypto() || init_ssh_library() != 0 || load_gateway_key() < 0) {
        fprintf(stderr, "%s: the libraries or the gateway key cannot be set up\n", name);
        return false;
    }
    return true;
}

// The rig's target that takes the gateway key, as server 41 "bench" in
// `db` and as the record the engine connects with.
inline server_record target_server(const rig::test_database &db)
{
    const int port = rig::target_int("TARGET_PK_PORT");
    const std::string user_name = rig::target("TARGET_USER");
    db.exec(db.p("INSERT INTO `__PREFIX__servers` (`id`, `name`, `ssh_port`, `ssh_user`, `enable_ssh`, `use_dns`) "
                 "VALUES (41, 'bench', " +
                 std::to_string(port) + ", '" + user_name + "', 'Y', 'N')"));
    server_record server{};
    server.id = 41;
    server.ssh_port = port;
    server.servergroup_id = -1;
    set_field(server.name, "bench");
    set_field(server.ip_address, "127.0.0.1");
    set_field(server.ssh_user, user_name);
    server.enable_ssh = 'Y';
    server.keep_password = 'Y';
    server.switch_sudo = 'N';
    server.use_dns = 'N';
    return server;
}

// A child on a pseudo-terminal of 100x40 with `log` as its error log, as
// a login's shell has them: its pid (0 in the child, -1 when the fork
// failed), the terminal's other side in *master.
inline pid_t fork_session_terminal(const std::string &log, int *master)
{
    winsize ws = {};
    ws.ws_col = 100;
    ws.ws_row = 40;
    fflush(nullptr);
    pid_t pid = forkpty(master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (!freopen(log.c_str(), "a", stderr))
            _exit(3);
        set_main_thread();
    }
    return pid;
}

// What a benchmark calls the engine with: a session time-out of 15 s, user
// 4, no preferences, no key material.
struct engine_records {
    settings_record settings{};
    user_record user{};
    preferences_record prefs{};
    key_material keys{};

    engine_records()
    {
        settings.timeout = 15;
        settings.use_dns = 'N';
        user.id = 4;
        user.status = 1;
    }
};

// The options --mb N and --runs N of a benchmark, from their defaults.
struct size_and_runs {
    int mb;
    int runs;
};
inline size_and_runs read_size_and_runs(int argc, char **argv, size_and_runs options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb")
            options.mb = atoi(argv[i + 1]);
        else if (a == "--runs")
            options.runs = atoi(argv[i + 1]);
    }
    return options;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace bench
