// Mail to the first administrator through the local mail transfer agent.
#pragma once

#include <string>

// Hands subject and body to the mail program for the address of user 1.
// 1 when the message was handed over whole, 0 when not, -1 when there is
// no usable address, the lookup failed or the program could not start.
int notify_admin(const std::string &subject, const std::string &body);

// The message as the transfer agent receives it.
std::string mail_message(const std::string &to, const std::string &subject, const std::string &body);
// A recipient is one address: no CR, LF, comma or blank, not empty.
bool mail_address_ok(const std::string &address);

enum class mail_kind { none, failed_login, suspension };

// Builds and sends the failed-login or suspension mail with `reason`
// (already translated). Before the gateway account is known the uid forms
// are used.
void send_login_mail(mail_kind kind, const char *reason);
// The notice of every login when the site asks for it.
void send_access_notice();
