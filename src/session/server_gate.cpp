#include "session/server_gate.h"

#include "common/i18n.h"
#include "db/settings.h"
#include "db/ssh_users.h"

#include <mutex>

gate_result prepare_server_session(server_record &server, int id)
{
    server = server_record{};
    {
        std::lock_guard<std::mutex> lock(db_mutex);
        if (find_server_by_id(server, id) != 1 || load_server_details(server, 'N', site_settings) != 0)
            return gate_result::not_found;
    }
    if (map_ssh_user(server) == -1)
        return gate_result::mapping_failed;
    if (server.ssh_user_mode == 0)
        return gate_result::open;
    // A mapped or passed-through login never escalates; a server set up to
    // escalate is refused rather than entered as someone else.
    if (server.switch_user[0] != '\0' || server.switch_sudo != 'N')
        return gate_result::escalation;
    if (server.ssh_user[0] == '\0')
        return gate_result::no_ssh_user;
    return gate_result::open;
}

const char *gate_refusal_text(gate_result result)
{
    switch (result) {
    case gate_result::open:
        return nullptr;
    case gate_result::not_found:
        return _("Server not found. Try refreshing the list.");
    case gate_result::mapping_failed:
        return _("SSH user mapping failed");
    case gate_result::escalation:
        return _("SSH User mapping failed. Switch user and privilege escalation cannot be enabled in this group. "
                 "Please change the group of this server\n");
    case gate_result::no_ssh_user:
        return _("SSH User mapping failed. Re-setup SSH user for this server from the web-panel\n");
    }
    return nullptr;
}
