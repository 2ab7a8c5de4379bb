#include "session/line_checks.h"

// Until rules are configured every line passes and no internal command is
// known besides the relay's own krexit.

int session_line_checks::run_internal_command(const char *, session_call &)
{
    return 0;
}

bool session_line_checks::is_dangerous(const char *)
{
    return false;
}

bool session_line_checks::is_allowed(const char *)
{
    return true;
}

std::unique_ptr<session_line_checks> load_line_checks(const user_record &, const settings_record &)
{
    return std::make_unique<session_line_checks>();
}
