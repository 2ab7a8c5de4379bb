#include "login/mail.h"

#include "common/i18n.h"
#include "common/privilege.h"
#include "common/text.h"
#include "db/db.h"
#include "login/login_state.h"
#include "paths.h"

#include <cstdio>
#include <ctime>

namespace {

// Header values lose their control characters so that nothing a user
// controls can start a header of its own.
std::string header_value(std::string_view v)
{
    std::string out;
    for (unsigned char c : v)
        if (c >= 0x20 && c != 0x7f)
            out += static_cast<char>(c);
    return out;
}

std::string cut(std::string s, size_t width)
{
    if (s.size() > width - 1)
        s.resize(width - 1);
    return s;
}

std::string ctime_text(time_t t)
{
    char buf[64];
    if (!ctime_r(&t, buf))
        return "\n";
    return buf;
}

#ifdef KRSH_TEST_BUILD
std::string test_program;
int test_time_limit_ms = 0;
#endif

std::string mail_program()
{
#ifdef KRSH_TEST_BUILD
    if (!test_program.empty())
        return test_program;
#endif
    return KRSH_SENDMAIL;
}

int mail_time_limit_ms()
{
#ifdef KRSH_TEST_BUILD
    if (test_time_limit_ms > 0)
        return test_time_limit_ms;
#endif
    return MAIL_TIME_LIMIT_MS;
}

}  // namespace

#ifdef KRSH_TEST_BUILD
void set_test_mail_program(const char *path, int time_limit_ms)
{
    test_program = path ? path : "";
    test_time_limit_ms = time_limit_ms;
}
#endif

bool mail_address_ok(const std::string &address)
{
    if (address.empty())
        return false;
    for (char c : address)
        if (c == '\r' || c == '\n' || c == ',' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

std::string mail_message(const std::string &to, const std::string &subject, const std::string &body)
{
    return cut("TO: " + to + "\r\nSUBJECT: " + header_value(subject) + "\r\n\r\n" + body + "\r\n", 8192);
}

int notify_admin(const std::string &subject, const std::string &body)
{
    std::string address;
    {
        db_conn conn;
        db_connect(conn, false);
        std::string stmt = db_stmt(conn, "SELECT `email` FROM `%Pusers` WHERE id=1", {});
        db_result res = db_select(conn, stmt);
        if (!res)
            return -1;
        while (db_row row = res.fetch())
            address = row.str(0);
    }
    if (!mail_address_ok(address))
        return -1;

    std::string message = mail_message(address, subject, body);
    std::string program = mail_program();
    run_options opts;
    opts.input = &message;
    opts.close_stdout = true;
    opts.own_purpose = true;
    opts.time_limit_ms = mail_time_limit_ms();
    bool timed_out = false;
    opts.timed_out = &timed_out;
    bool written = false;
    int status = run_program({program, "-t", "-i"}, opts, &written);
    if (status == -1) {
        fprintf(stderr, "Mail program %s could not be started\n", program.c_str());
        return -1;
    }
    if (timed_out) {
        fprintf(stderr, "Mail program %s had not ended after %d ms and was stopped; the mail may be lost\n",
                program.c_str(), opts.time_limit_ms);
        return 0;
    }
    if (exit_code_of(status) != 0)
        fprintf(stderr, "Mail program %s failed (exit status %d); the mail may be lost\n", program.c_str(),
                exit_code_of(status));
    else if (!written)
        fprintf(stderr, "Mail program %s did not take the whole message\n", program.c_str());
    return written && exit_code_of(status) == 0 ? 1 : 0;
}

void send_login_mail(mail_kind kind, const char *reason)
{
    if (kind == mail_kind::none)
        return;
    std::string when = ctime_text(prompt_time);
    const char *name = gateway_login_name();
    std::string subject, body;
    if (name) {
        subject = format_text(8192, kind == mail_kind::suspension ? _("Account suspended - %s") : _("Failed login - %s"),
                              name);
        body = format_text(8192, _("System: Korvessa Shell\nUser: %s\nFrom: %s\nAt: %s\nReason: %s"), name, client_ip,
                           when.c_str(), reason);
    } else {
        subject = format_text(8192, _("Failed login - %d"), static_cast<int>(system_uid));
        body = format_text(8192, _("System: Korvessa Shell\nUser: %d\nFrom: %s\nAt: %s\nReason: %s"),
                           static_cast<int>(system_uid), client_ip, when.c_str(), reason);
    }
    notify_admin(cut(subject, 128), cut(body, 1024));
}

void send_access_notice()
{
    const char *name = gateway_login_name();
    if (!name)
        return;
    std::string when = ctime_text(prompt_time);
    std::string subject = format_text(8192, _("%s accessed from %s"), name, client_ip);
    std::string body = format_text(8192, _("Time: %s\nUser: %s\nIP: %s\n%s"), when.c_str(), name, client_ip, "N/A");
    notify_admin(cut(subject, 128), cut(body, 1024));
}
