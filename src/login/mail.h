// Mail to the first administrator through the local mail transfer agent.
#pragma once

#include <string>

// Hands subject and body to the mail program for the address of user 1.
// 1 when the message was handed over whole, 0 when not, -1 when there is
// no usable address, the lookup failed or the program could not start.
// A mail program that fails, or has not ended after MAIL_TIME_LIMIT_MS
// (it is then killed with what it started), is logged.
int notify_admin(const std::string &subject, const std::string &body);

// A local transfer agent queues a message in well under a second; one that
// takes longer is stuck, and the login (often one being refused, whose
// user has not yet seen why) must not wait on it.
constexpr int MAIL_TIME_LIMIT_MS = 10000;

#ifdef KRSH_TEST_BUILD
// Another mail program and time limit for tests (nullptr, 0: the built-in
// ones).
void set_test_mail_program(const char *path, int time_limit_ms);
#endif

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
