/*
 * Sends a server login either to the session engine or to the virtual shell, depending on the
 * user's jail setting, the mode and whether a command was given.
 */
#include "session/dispatcher.h"

#include "common/i18n.h"
#include "session/banner.h"
#include "session/session.h"

int open_server_session(const char *terminal_type, const char *login_name, const user_record &user,
                        row_id gwactivity_id, const preferences_record &prefs, const settings_record &settings,
                        const server_record &server, const char *command, char mode, const char *second_path,
                        const char *run_id, const key_material &keys)
{
    // Unjailed users, the copy modes 'C' and 'D' and any given command go straight to the engine
    // with virtual flag 0.
    if (user.jail == 0 || mode == 'C' || mode == 'D' || command != nullptr)
        return run_server_session(terminal_type, login_name, user, gwactivity_id, prefs, settings, server, command,
                                  mode, second_path, run_id, keys, 0);
    // Only 'N' refuses. The banner is shown and no connection is made.
    if (server.enable_ssh == 'N') {
        print_server_banner(server.name, nullptr, _("SSH not enabled"), 1);
        return 1;
    }
    return run_virtual_shell(terminal_type, login_name, user, gwactivity_id, prefs, settings, server, command, mode,
                             second_path, run_id, keys);
}
