// Site settings: the name/value rows of the settings table.
#pragma once

#include <mutex>

struct settings_record {
    int timeout;
    int default_ssh_port;
    int log_ssh;
    int encrypt_logs;
    int shell_access_notify;
    int internal_cmds;
    int cmd_ctrl;
    int cmd_guard;
    int sec_code_retry;
    int two_factor_auth;
    int googlekey_reuse;
    int mexec_concurrency;
    int nologin_days;
    int eyc;
    int pwexp_days;
    int shell_activity_timeout;
    int shell_activity_server;
    int login_fail_notification;
    int change_notifications;
    char use_dns;
    char hide_server_details;
    char duo_email_user;
    char user_pass_through;
    char enable_duo;
    char enable_yubikey;
    char enable_google_authenticator;
    char enable_access_keyword;
    char security_code_ldap;
    char tunnel_allow_all;
    char skip_2fa_saml;
    char skip_ldap_user_verify;
    char mexeclist_group_menu;
    char web_logout_shell;
    char default_ssh_user[33];
    char sakep[257];
    char sakepo[257];
    char term_title[80];
    char web_auth[11];
    char default_lang[11];
    char env_vars[1024];
    char eys[257];
    char edikey[257];
    char edskey[257];
    char edhost[512];
    char edakey[257];
    char motd[8192];
    char nodestate[11];
};

// The process's settings. The main thread loads and reads it; any other
// thread that may run while the main thread reloads (the watchdog) takes a
// copy with settings_copy(). A reload builds the new values aside and
// swaps them in under settings_mutex, so a reader never sees half a load.
// The workers of a parallel run read it directly: the only writer, the
// main thread, waits in pthread_join for them and reloads nothing while
// they run.
extern settings_record site_settings;
extern std::mutex settings_mutex;

// Loads (or reloads) `rec` from the database; any failure ends the process.
void load_settings(settings_record &rec);
settings_record settings_copy();
