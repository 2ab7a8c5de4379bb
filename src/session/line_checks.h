// What a line typed in a server session or in the virtual shell passes
// before it may run on the server: the internal commands that the gateway
// answers itself, the recursive-delete protection and the command guard.
//
// The interactive relay and the virtual shell decide when each check
// applies (from the site settings) and what the user sees; the rules
// themselves live behind this interface.
#pragma once

#include "db/settings.h"
#include "db/user.h"

#include <memory>

struct session_call;

class session_line_checks {
public:
    virtual ~session_line_checks() = default;

    // An internal command typed in an interactive session (the line without
    // its carriage return): 0 when the line is none of them, non-zero when
    // it was answered here and must not reach the server. krexit is the
    // relay's own and never comes here.
    virtual int run_internal_command(const char *line, session_call &call);

    // Recursive-delete protection (asked only while cmd_ctrl is 1).
    virtual bool is_dangerous(const char *line);

    // The command guard (asked only while cmd_guard is above 0): whether
    // the user's rules let the line run.
    virtual bool is_allowed(const char *line);
};

// The rules of one session or virtual shell for this user under these
// settings. A rule set that cannot be loaded ends the process.
std::unique_ptr<session_line_checks> load_line_checks(const user_record &user, const settings_record &settings);
