#include "login/handoff.h"

#include "common/i18n.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "config/wiped.h"
#include "common/text.h"
#include "db/activity.h"
#include "db/settings.h"
#include "db/user.h"
#include "login/login_state.h"
#include "login/refusal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// How far a token's stamp may lie ahead of the gateway's clock. A token
// from further in the future is refused: it would otherwise stay good for
// as long as its stamp is ahead.
constexpr long long clock_skew = 30;
constexpr long long web_token_lifetime = 30;
constexpr size_t token_width = 1024;

struct token_fields {
    std::string_view first;
    std::string_view second;
    bool has_second = false;
};

// The text up to the first '#', and the text between it and the next one.
token_fields split_token(std::string_view text)
{
    token_fields f;
    size_t hash = text.find('#');
    f.first = text.substr(0, hash);
    if (hash != std::string_view::npos) {
        f.has_second = true;
        std::string_view rest = text.substr(hash + 1);
        f.second = rest.substr(0, rest.find('#'));
    }
    return f;
}

// atoi's reading (blanks, a sign, leading digits), kept in 64 bits.
long long leading_number(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > 1000000000000000LL)
            break;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

void write_incomplete_row()
{
    insert_authlog(static_cast<unsigned>(system_uid), gateway_login_name(), current_user.id,
                   current_user.usergroup_id, current_user.email, "login", "incomplete", nullptr, login_mode,
                   client_addr, server_addr, log_key_material.node_name, site_settings.nodestate, 0);
}

}  // namespace

bool handoff_time_ok(long long stamp, time_t now, long long lifetime)
{
    return stamp > 0 && now <= stamp + lifetime && now >= stamp - clock_skew;
}

bool accept_web_handoff(time_t now)
{
    if (strcmp(client_ip, "127.0.0.1") != 0 || current_user.ews[0] == '\0')
        return false;
    wiped_buffer<char> token(token_width);
    if (rsa_decrypt_field(current_user.ews, token.data(), token.size()) < 0) {
        fputs("ERROR 7002\n", stderr);
        return false;
    }
    token_fields f = split_token(token.data());
    if (f.first != std::to_string(current_user.id))
        return false;
    if (!handoff_time_ok(leading_number(f.second), now, web_token_lifetime))
        return false;
    set_field(login_mode, "WEB");
    return true;
}

void apply_web_logout_rule(time_t now)
{
    if (site_settings.web_logout_shell != 'Y')
        return;
    if (now > load_web_session_end()) {
        fputs("No active web session\n", stderr);
        refuse_login({_("FAIL: No active web session. Login to web panel."), current_user.id,
                      _("Web logout shell enabled, no active web session"), mail_kind::failed_login,
                      _("Web logout shell enabled, no active web session"), _("No active web session!")});
    }
}

bool accept_saml_handoff(time_t now)
{
    if (current_user.saml_auth[0] == '\0' || site_settings.skip_2fa_saml != 'Y')
        return false;
    if (strncmp(current_user.last_login_from, client_ip, 46) != 0) {
        fputs("SAML auth IP mismatch\n", stderr);
        return false;
    }
    wiped_buffer<char> token(token_width);
    if (rsa_decrypt_field(current_user.saml_auth, token.data(), token.size()) < 0) {
        fputs("ERROR 7001\n", stderr);
        return false;
    }
    std::string_view text = token.data();
    if (text.empty())
        return false;
    token_fields f = split_token(text);
    std::string expected = std::string(client_ip) + current_user.email + std::to_string(current_user.id);
    if (f.first != expected) {
        fputs("SAML auth info mismatch\n", stderr);
        return false;
    }
    if (!f.has_second || !handoff_time_ok(leading_number(f.second), now, db_config.cookie_expiration)) {
        fputs("SAML auth timed out\n", stderr);
        return false;
    }
    fputs("SAML auth verified\n", stderr);
    set_field(login_mode, "SAML");
    return true;
}

bool run_handoffs()
{
    bool web = accept_web_handoff(time(nullptr));
    apply_web_logout_rule(time(nullptr));
    if (web || accept_saml_handoff(time(nullptr))) {
        write_incomplete_row();
        return true;
    }
    write_incomplete_row();
    return false;
}
