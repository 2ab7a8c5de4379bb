// What one login of the shell knows about itself, kept for the whole
// process: the clock of the login, the gateway account, the addresses of
// the SSH connection and the menu position between visits.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Everything here is written by the main thread only, the texts and the
// account before any other thread starts; other threads only read it.
extern time_t prompt_time;
// The one exception: the main thread (menu keys, the relay of a session)
// and the workers of a parallel run (escalation answers) move it while
// the watchdog thread reads it for the idle time-out. An atomic, because each
// writer stores a whole time and the watchdog wants only the latest one;
// no writer reads it back to add to it.
extern std::atomic<time_t> last_activity;
extern uid_t system_uid;
extern struct passwd *gateway_account;
extern unsigned long long gwactivity_id;

extern char client_ip[51];
extern char client_port[6];
extern char server_ip[51];
extern char server_port[6];
extern char client_addr[80];
extern char server_addr[80];
extern char login_mode[80];

// The longest terminal type a login may have: the longest name among
// Debian's terminal descriptions (ncurses-term, kitty, foot) has 23
// characters. Servers get the whole type, so a longer one is refused.
constexpr size_t max_terminal_type_length = 31;
extern char terminal_type[max_terminal_type_length + 1];
extern char search_mode_letters[6];
extern char search_mode_names[5][80];
extern char search_mode;
extern int search_mode_index;
extern char next_menu_kind;
extern char previous_menu_kind;
extern int selected_group;
extern char selected_group_is_super;
// The mExec list whose servers the next server menu or multi-server run
// loads; -1 while a group is chosen.
extern int selected_mexec_list_id;
// The chosen group's or mExec list's name.
extern char selected_name[101];
extern char exit_requested;

// The login name of the gateway account, or nullptr before it is known.
const char *gateway_login_name();

// The history file of the virtual shell and the parallel prompt, where
// readline keeps it by default: .history in the gateway account's home,
// named by the passwd entry (the environment carries no HOME). "" before
// the account is known.
std::string history_file();

// load_servers for the chosen mExec list (selected_group negative) or the
// chosen group.
int load_selected_servers();

// Splits an SSH_CONNECTION value into the six address texts. A missing
// value (nullptr) leaves them all "NA".
void parse_ssh_connection(const char *value);
