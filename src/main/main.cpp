// krsh: the login shell of the gateway. sshd starts one process per login.
#include "common/i18n.h"
#include "common/privilege.h"
#include "common/clock.h"
#include "common/term.h"
#include "common/text.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/account_checks.h"
#include "login/handoff.h"
#include "login/ldap_check.h"
#include "login/login_state.h"
#include "login/mail.h"
#include "login/pass_through.h"
#include "login/post_login.h"
#include "login/refusal.h"
#include "login/second_factor.h"
#include "login/startup.h"
#include "login/watchdog.h"
#include "menu/key_loop.h"
#include "session/prompt_line.h"
#include "session/session.h"
#include "paths.h"

#include <curses.h>
#include <fcntl.h>
#include <mysql.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

void write_login_row(const char *type, const char *status, const char *reason = nullptr)
{
    insert_authlog(static_cast<unsigned>(system_uid), gateway_login_name(), current_user.id,
                   current_user.usergroup_id, current_user.email, type, status, reason, login_mode, client_addr,
                   server_addr, log_key_material.node_name, site_settings.nodestate, 0);
}

// The last step of every login that ends normally.
int finish(int status, bool terminal)
{
    mysql_server_end();
    if (terminal) {
        endwin();
        reset_terminal();
    }
    fflush(nullptr);
    return status;
}

// A dropped connection, a termination request or another signal sent to
// the shell: the session is over already, the login ends on record like a
// logout. A second request while it ends changes nothing.
int end_disconnected()
{
    ignore_hangup_signals();
    closing_writes closing;
    const int sig = hangup_signal.load();
    std::string reason = sig == SIGTERM ? "Terminated" : sig == SIGHUP ? "Hang-up" : "";
    if (reason.empty()) {
        const char *name = sigabbrev_np(sig);
        reason = "Signal " + (name ? std::string(name) : std::to_string(sig));
    }
    fprintf(stderr, "Login ended: %s\n", reason.c_str());
    update_gwactivity_status(gwactivity_id, current_user.id, _("Disconnected"));
    // authlogs statuses are lower-case words, like success and fail
    write_login_row("logout", "disconnected", reason.c_str());
    return finish(0, true);
}

// The watchdog thread must not take the signals meant for the main
// thread's waits.
int start_watchdog_without_signals(timer_thread_args *args)
{
    sigset_t block, old;
    sigemptyset(&block);
    add_hangup_signals(&block);
    for (int sig : {SIGINT, SIGWINCH})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = start_watchdog(args);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    set_main_thread();
    mark_non_dumpable();
    scrub_environment();
    // From here on the installation's group is taken up only inside the
    // operations that need it (group_scope).
    if (!settle_user_group())
        fatal_exit(1, "Cannot set the group of the account.");

    prompt_time = clock_now();
    last_activity = prompt_time;

    if (!init_crypto())
        fatal_exit(1, nullptr);
    if (mysql_server_init(0, nullptr, nullptr) != 0)
        fatal_exit(1, _("Could not initialize MySQL library."));
    // once, on this thread, before any worker of a parallel run exists
    if (init_ssh_library() != 0)
        fatal_exit(1, nullptr);

    // The key material comes first: it holds the key of kr.conf's password.
    std::string config_cause;
    int config_rc = 0;
    {
        group_scope configuration(group_use::read_configuration);
        if (load_key_material(&config_cause) < 0 || load_db_configuration(&config_cause) < 0 ||
            load_gateway_key(&config_cause) < 0)
            config_rc = -1;
    }
    if (config_rc < 0)
        configuration_fatal(config_cause);

    session_log_pending();
    load_settings(site_settings);
    init_locale(site_settings.default_lang);

    signal(SIGINT, SIG_IGN);
    ignore_signal_keys();
    // Under a file-size limit (pam_limits' fsize, a service's LimitFSIZE)
    // a write past it fails with EFBIG and the recording ends on record;
    // the signal would kill the shell without a word.
    signal(SIGXFSZ, SIG_IGN);
    system_uid = getuid();
    parse_ssh_connection(getenv("SSH_CONNECTION"));

    const char *command = nullptr;
    if (argc > 1) {
        const char *opt = argv[1];
        if (!strcmp(opt, "-V") || !strcmp(opt, "-v") || !strcmp(opt, "--version")) {
            fputs(version_text().c_str(), stdout);
            return 0;
        }
        if (!strcmp(opt, "-h")) {
            fputs(help_text().c_str(), stdout);
            return 0;
        }
        if (!strcmp(opt, "-i")) {
            fputs(configuration_text(KRSH_CONF_FILE).c_str(), stdout);
            return 0;
        }
        if (strcmp(opt, "-c") != 0) {
            refusal r{_("FAIL: Invalid SSH argument"), 0, _("Invalid SSH argument"), mail_kind::failed_login,
                      _("Invalid SSH argument"), _("Invalid argument")};
            r.addresses = false;
            refuse_login(r);
        }
        if (argc > 2)
            command = argv[2];
    }

    gwactivity_id = insert_gwactivity(static_cast<unsigned>(system_uid), client_ip, client_port, server_ip, server_port);

    // The log lives in the home directory, which the user controls: it is
    // opened with the user's own rights, like everything of the user.
    fflush(stderr);
    int log = open_session_log();
    bool log_open = log >= 0 && (log == STDERR_FILENO ? fcntl(log, F_SETFD, 0) == 0 : dup2(log, STDERR_FILENO) >= 0);
    int log_error = errno;
    if (log >= 0 && log != STDERR_FILENO)
        close(log);
    clearerr(stderr);
    if (!log_open) {
        errno = log_error;
        perror("main(): freopen(stderr)");
        refuse_login({_("FAIL: Error log"), 0, "System error: failed to open error log", mail_kind::failed_login,
                      _("Failed to open error log"), nullptr});
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    session_log_open();

    char when[64] = "";
    ctime_r(&prompt_time, when);
    fprintf(stderr, "New session started from %s:%s to %s:%s on %s", client_ip, client_port, server_ip,
            server_port, when);
    log_skipped_configuration(stderr);

    errno = 0;
    gateway_account = getpwuid(system_uid);
    if (!gateway_account) {
        perror(_("User could not be found on the system"));
        refuse_login({_("FAIL: System user not found"), 0, _("System user not found"), mail_kind::failed_login,
                      _("System user not found"), nullptr});
    }

    if (site_settings.shell_access_notify != 0)
        send_access_notice();

    run_account_checks();

    ldap_login ldap;
    if (ldap_check_applies())
        run_ldap_check(ldap);

    if (command) {
        // The directory connection is of no use to the program and must not
        // reach it.
        release_ldap_login(ldap);
        int status = run_pass_through(command);
        return finish(status, false);
    }

    struct sigaction resize {};
    resize.sa_handler = on_window_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
    install_hangup_handlers();

    clear_screen();
    fflush(stdout);
    const terminal_start terminal = start_curses();
    if (terminal != terminal_start::started) {
        release_ldap_login(ldap);
        refuse_unusable_terminal(terminal, getenv("TERM"));
    }

    if (!run_handoffs())
        run_second_factor(login_mode, ldap.session, ldap.user_dn);

    release_ldap_login(ldap);
    update_gwactivity_status(gwactivity_id, current_user.id, _("SUCCESS"));
    update_last_login(client_ip, current_user.id);

    show_motd();
    prepare_menu_state();
    start_history();
    use_prompt_key_reader();
    keypad(stdscr, TRUE);

    static timer_thread_args watchdog_args{login_mode, client_addr, server_addr};
    if (watchdog_wanted(site_settings)) {
        int rc = start_watchdog_without_signals(&watchdog_args);
        if (rc != 0) {
            fprintf(stderr, "Cannot create timer thread: %d\n", rc);
            refuse_login({_("FAIL: Timer thread creation failed"), 0, "System error: Timer thread creation failed",
                          mail_kind::failed_login, _("Timer thread creation failed"),
                          _("Cannot create timer thread")});
        }
    }

    update_gwactivity_status(gwactivity_id, current_user.id, _("SUCCESS: login"));
    write_login_row("login", "success");

    // The last visit's activity and the rows after it end the login: they
    // wait for a database that stalls meanwhile.
    std::optional<closing_writes> ending;
    while (!hangup_pending()) {
        choose_search_mode();
        run_main_menu();
        last_activity = clock_now();
        if (exit_requested == 'Y' || hangup_pending())
            ending.emplace();
        update_last_activity(current_user.id);
        if (exit_requested == 'Y')
            break;
    }
    if (exit_requested != 'Y')
        return end_disconnected();

    update_gwactivity_status(gwactivity_id, current_user.id, _("SUCCESS: done"));
    write_login_row("logout", "success");
    return finish(0, true);
}
