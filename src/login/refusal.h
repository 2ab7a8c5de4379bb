// The one way a login is refused.
#pragma once

#include "login/mail.h"

struct refusal {
    const char *status;       // the login row's new status
    int user_id;              // written with the status (the user's id or 0)
    const char *reason;       // the authlogs reason; nullptr: no authlogs row
    mail_kind mail;           // which mail goes to the first administrator
    const char *mail_reason;  // the reason the mail names
    const char *message;      // shown to the user; nullptr: the generic text
    bool addresses = true;    // false: the authlogs row carries no addresses
    // error-log line written after the authlogs row (the suspensions)
    const char *log_after_row = nullptr;
};

// Writes the status, the authlogs row and the mail, then ends the process
// with status 1. The caller has written its own error-log line first.
[[noreturn]] void refuse_login(const refusal &r);
