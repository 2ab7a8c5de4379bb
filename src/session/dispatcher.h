// The one entry into a server session for the menus, the domain lookup
// and the multi-server actions, and the virtual shell of confined users.
#pragma once

#include "config/secrets.h"
#include "db/activity.h"
#include "db/preferences.h"
#include "db/servers.h"
#include "db/settings.h"
#include "db/user.h"

// A confined user's interactive login goes to the virtual shell (or is
// refused when the server has SSH turned off); everything else to the
// session engine. 0, or the engine's non-zero result; 1 for the refusal.
int open_server_session(const char *terminal_type, const char *login_name, const user_record &user,
                        row_id gwactivity_id, const preferences_record &prefs, const settings_record &settings,
                        const server_record &server, const char *command, char mode, const char *second_path,
                        const char *run_id, const key_material &keys);

// The gateway's own prompt for one server: every accepted line runs as a
// command session of its own. Returns 0 at end of input or an exit word.
int run_virtual_shell(const char *terminal_type, const char *login_name, const user_record &user,
                      row_id gwactivity_id, const preferences_record &prefs, const settings_record &settings,
                      const server_record &server, const char *command, char mode, const char *second_path,
                      const char *run_id, const key_material &keys);
