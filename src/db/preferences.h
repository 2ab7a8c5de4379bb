// LDAP directory definitions, the user's preferences and function rights.
#pragma once

struct ldap_settings {
    int id;
    int timeout;
    char starttls;
    char name[128];
    // stored encrypted, decrypted at load
    char uris[1024];
    char binddn[256];
    char bindpass[256];
    char basedn[256];
    char filter[256];
    char uidattr[80];
};

// Loads directory `ldap_id`, or with an id below 1 the first active one
// by rank. Without an active row the record keeps its defaults (empty
// uris). A failed statement ends the process.
void load_ldapsettings(ldap_settings &ldap, int ldap_id);

// Wipes a record that held a decrypted bind password.
void clear_ldapsettings(ldap_settings &ldap);

struct preferences_record {
    int mexec_history;
    int default_group_id;
    char skip_group_menu;
    char default_group_type;
    char default_menu_mode;
    // menu hot keys; NUL matches no key press
    char key_refresh;
    char key_group_menu;
    char key_help;
    char key_mexec_parallel;
    char key_mexec_interactive;
    char key_mcopy;
    char key_rcopy;
    char key_menu_mode;
    char key_prev_menu;
    char key_about;
    char key_exit;
    char key_authkey;
    char key_domain;
    char key_create_tunnel;
    char show_custom_fields_krsh;
    char terminal_emulation[20];
    char lang[11];
};

extern preferences_record user_preferences;

// Defaults, then the user's rows of the preferences table. A failed
// statement ends the process.
// Every preference at its default (terminal type "vt102").
void preferences_defaults(preferences_record &p);
void load_preferences(preferences_record &prefs, int user_id);

// The twelve function rights: 'Y' granted, anything else refused.
struct acl_flags_record {
    char krsh;
    char scp;
    char sftp;
    char mosh;
    char view;
    char view_encrypted_fields;
    char view_password;
    char view_privatekey_passphrase;
    char allow_mexec;
    char ssh_tunnel;
    char supergroups;
    char view_ip;
};

extern acl_flags_record acl_flags;

// Grants the rights of current_user's user group, then applies the
// user's own entries (which may grant or refuse). The caller presets the
// record. A failed statement ends the process.
void load_acl_functions(acl_flags_record &flags);
