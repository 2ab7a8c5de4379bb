#include "login/duo_verify.h"

#include "common/i18n.h"
#include "config/wiped.h"
#include "login/duo.h"
#include "login/factor_prompts.h"
#include "login/login_state.h"
#include "paths.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int name_width = 33;
constexpr int answer_width = 128;

struct duo_closer {
    void operator()(duo_handle *d) const { duo_close(d); }
};
struct auth_freer {
    void operator()(duo_auth *a) const { duo_auth_free(a); }
};
using duo_owner = std::unique_ptr<duo_handle, duo_closer>;
using auth_owner = std::unique_ptr<duo_auth, auth_freer>;

// Texts of the service go to the terminal as they are, never as a format.
void print_line(const std::string &text)
{
    fputs(text.c_str(), stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

using wiped_answer = wiped_text<answer_width>;

}  // namespace

int verify_duo(const char *username, const char *host, const char *ikey, const char *skey, int timeout)
{
    duo_owner duo(duo_init(host, ikey, skey, "korvessa", KRSH_DUO_CAFILE));
    if (!duo) {
        fputs("duo_init failed\n", stderr);
        return duo_error;
    }
    if (duo_set_timeout(duo.get(), timeout) != DUO_OK) {
        fputs("duo_set_timeout failed :(\n", stderr);
        return duo_error;
    }

    char asked[name_width] = "";
    bool given = username && username[0] != '\0';
    if (!given) {
        if (prompt_alnum_line(_("Enter Duo Security username : "), asked, name_width) < 0)
            return duo_no_input;
        username = asked;
    }

    // The user's own address, so that Duo's policies see where the login
    // comes from.
    const char *ip = client_ip;

    auth_owner pre(duo_auth_preauth(duo.get(), username, ip));
    if (!pre && given)
        pre.reset(duo_auth_preauth(duo.get(), username, ip));
    if (!pre) {
        fprintf(stderr, "/preauth failed: %s\n", duo_geterr(duo.get()));
        return duo_error;
    }

    if (pre->result == "allow") {
        print_line("skipping Duo auth");
        return duo_allowed;
    }
    if (pre->result == "deny") {
        print_line("not allowed to authenticate");
        return duo_denied;
    }
    if (pre->result == "enroll") {
        if (!pre->prompt_text.empty())
            print_line(pre->prompt_text);
        return duo_enroll;
    }
    if (pre->result != "auth") {
        fprintf(stderr, "bad result: [%s]\n", pre->result.c_str());
        return duo_bad_preauth;
    }

    wiped_answer choice;
    if (prompt_alnum_line(pre->prompt_text.c_str(), choice.text, answer_width) < 0)
        return duo_no_input;
    prompt_alnum_line(_("Please wait...\n"), nullptr, 0);
    std::string factor = choice.text;
    for (const auto &opt : pre->factors)
        if (opt.key == choice.text) {
            factor = opt.factor;
            break;
        }
    pre.reset();

    auth_owner auth(duo_auth_auth(duo.get(), username, "prompt", ip, factor.c_str()));
    OPENSSL_cleanse(factor.data(), factor.size());
    if (!auth) {
        fprintf(stderr, "/auth failed: %s\n", duo_geterr(duo.get()));
        return duo_auth_failed;
    }

    if (auth->status == "sent") {
        char prompt[answer_width];
        snprintf(prompt, sizeof prompt, "%s\nEnter passcode : ", auth->status_msg.c_str());
        wiped_answer passcode;
        if (prompt_alnum_line(prompt, passcode.text, answer_width) < 0)
            return duo_no_input;
        auth.reset(duo_auth_auth(duo.get(), username, "passcode", ip, passcode.text));
        if (!auth) {
            fprintf(stderr, "/auth failed: %s\n", duo_geterr(duo.get()));
            return duo_error;
        }
    }

    if (auth->result == "allow") {
        prompt_alnum_line(auth->status_msg.c_str(), nullptr, 0);
        return duo_allowed;
    }
    if (auth->result == "deny") {
        prompt_alnum_line(auth->status_msg.c_str(), nullptr, 0);
        return duo_denied;
    }
    fprintf(stderr, "bad response [%s]\n", duo_get_response(duo.get()));
    return duo_error;
}
