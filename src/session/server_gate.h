// The one gate on every road from a chosen server to a session with it:
// Enter in the server menu, the copy keys, locate by domain, the
// one-by-one walk, every server of a multi-server run, krcp's destination
// and a tunnel. A road that loaded and mapped a server on its own would
// sooner or later forget one of the refusals below.
#pragma once

#include "db/servers.h"

enum class gate_result {
    open,            // the record may be used for a session
    not_found,       // gone, or no longer reachable for the user
    mapping_failed,  // the SSH-user mapping could not be loaded
    escalation,      // a mapped or passed-through user, and the server switches user or escalates
    no_ssh_user,     // a mapped or passed-through user that is empty
};

// Fills `server` with the whole record of the server `id` as the database
// holds it now, if the user may still reach it: the list fields, the
// connection details (load_server_details, mode 'N') and the SSH-user
// mapping; then applies the refusals that a mapped or passed-through
// login gets. A server with its own credentials and no stored user stays
// open: the session asks for a name. Takes db_mutex around the loads (the
// mapping takes it itself), so workers of a parallel run may call it.
gate_result prepare_server_session(server_record &server, int id);

// What the user is told for a refusal (translated); null for open.
const char *gate_refusal_text(gate_result result);
