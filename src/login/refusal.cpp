#include "login/refusal.h"

#include "common/term.h"
#include "config/secrets.h"
#include "db/activity.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"

#include <cstdio>

void refuse_login(const refusal &r)
{
    update_gwactivity_status(gwactivity_id, r.user_id, r.status);

    if (r.reason) {
        bool user_known = current_user.id != 0;
        insert_authlog(static_cast<unsigned>(system_uid), gateway_login_name(),
                       user_known ? current_user.id : 0, user_known ? current_user.usergroup_id : 0,
                       user_known ? current_user.email : nullptr, "login", "fail", r.reason, login_mode,
                       r.addresses ? client_addr : nullptr, r.addresses ? server_addr : nullptr,
                       log_key_material.node_name, site_settings.nodestate, 0);
    }

    if (r.log_after_row)
        fputs(r.log_after_row, stderr);

    if (r.mail == mail_kind::suspension || (r.mail == mail_kind::failed_login && site_settings.login_fail_notification != 0)) {
        // the user is told first: the mail program may be slow or fail
        end_screen(1, r.message);
        send_login_mail(r.mail, r.mail_reason);
        fatal_exit_shown(1);
    }

    fatal_exit(1, r.message);
}
