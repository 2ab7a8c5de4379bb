#include "login/yubikey.h"

#include "login/service_ca.h"
#include "paths.h"

// This header of the library lacks its own C linkage block.
extern "C" {
#include <ykclient_server_response.h>
}
#include <ykclient.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr std::string_view modhex = "cbdefghijklnrtuv";

struct ykclient_closer {
    void operator()(ykclient_t *ykc) const { ykclient_done(&ykc); }
};
using ykclient_owner = std::unique_ptr<ykclient_t, ykclient_closer>;

// The value of `key` in the query of a URL the library sent.
std::string query_value(const char *url, const char *key)
{
    if (!url)
        return "";
    std::string u = url;
    size_t q = u.find('?');
    if (q == std::string::npos)
        return "";
    std::string want = std::string(key) + "=";
    size_t pos = q + 1;
    while (pos <= u.size()) {
        size_t end = u.find('&', pos);
        if (end == std::string::npos)
            end = u.size();
        if (u.compare(pos, want.size(), want) == 0)
            return u.substr(pos + want.size(), end - pos - want.size());
        pos = end + 1;
    }
    return "";
}

// A signed answer is only good for the request it answers: it must name
// this password and the nonce that went out with it.
bool answers_this_request(ykclient_t *ykc, const char *otp)
{
    const ykclient_server_response_t *resp = ykclient_get_server_response(ykc);
    if (!resp)
        return false;
    std::string sent_nonce = query_value(ykclient_get_last_url(ykc), "nonce");
    // the values belong to the response
    const char *got_otp = ykclient_server_response_get(resp, "otp");
    const char *got_nonce = ykclient_server_response_get(resp, "nonce");
    return got_otp && got_nonce && !sent_nonce.empty() && std::strcmp(got_otp, otp) == 0 && sent_nonce == got_nonce;
}

}  // namespace

bool yubikey_otp_well_formed(std::string_view otp)
{
    if (otp.size() != yubikey_otp_length)
        return false;
    for (char c : otp)
        if (modhex.find(c) == std::string_view::npos)
            return false;
    return true;
}

int yubikey_validate(const char *otp, int client_id, const char *api_key, const char *registered_id,
                     const char *url_base, const char *ca_file)
{
    if (!otp || !yubikey_otp_well_formed(otp)) {
        fputs("Malformed YubiKey OTP\n", stderr);
        return yubikey_invalid;
    }
    if (!registered_id || std::strncmp(otp, registered_id, yubikey_id_length) != 0) {
        fputs("Different YubiKey\n", stderr);
        return yubikey_invalid;
    }

    static std::once_flag global_init;
    static ykclient_rc global_rc = YKCLIENT_OK;
    std::call_once(global_init, [] { global_rc = ykclient_global_init(); });

    // outlives the client, which holds its name
    std::optional<memory_file> ca;
    ykclient_t *raw = nullptr;
    if (global_rc != YKCLIENT_OK || ykclient_init(&raw) != YKCLIENT_OK || !raw) {
        fputs("Yubikey client init failed\n", stderr);
        return yubikey_setup_failed;
    }
    ykclient_owner ykc(raw);
    // An unsigned or forged answer must not pass for the service's own.
    ykclient_set_verify_signature(ykc.get(), 1);
    if (client_id <= 0 || !api_key || ykclient_set_client_hex(ykc.get(), static_cast<unsigned>(client_id), api_key) !=
                                           YKCLIENT_OK) {
        fputs("Yubikey client init failed\n", stderr);
        return yubikey_setup_failed;
    }
    if (url_base && url_base[0] != '\0') {
        const char *bases[] = {url_base};
        if (ykclient_set_url_bases(ykc.get(), 1, bases) != YKCLIENT_OK) {
            fputs("Yubikey client init failed\n", stderr);
            return yubikey_setup_failed;
        }
    }

    // The CA file lives in the configuration directory: it is read with the
    // installation's group, and the library gets it from memory, so that
    // the request (and its name resolver's thread) runs without the group.
    if (ca_file && ca_file[0] != '\0') {
        std::string pem, error;
        if (!read_service_ca(ca_file, pem, error)) {
            fprintf(stderr, "YubiKey validation failed: %s\n", error.c_str());
            return yubikey_unavailable;
        }
        ca.emplace(pem);
        if (!ca->ok()) {
            fprintf(stderr, "YubiKey validation failed: the CA certificates cannot be handed on: %s\n",
                    ca->error().c_str());
            return yubikey_unavailable;
        }
        ykclient_set_ca_info(ykc.get(), ca->path().c_str());
    }

    ykclient_rc rc = ykclient_request(ykc.get(), otp);
    switch (rc) {
    case YKCLIENT_OK:
        if (!answers_this_request(ykc.get(), otp)) {
            fputs("YubiKey answer does not match the request\n", stderr);
            return yubikey_unavailable;
        }
        return yubikey_valid;
    case YKCLIENT_BAD_OTP:
        return yubikey_invalid;
    case YKCLIENT_REPLAYED_OTP:
        fputs("YubiKey replayed\n", stderr);
        return yubikey_replayed;
    default:
        fprintf(stderr, "YubiKey validation failed: %s\n", ykclient_strerror(rc));
        return yubikey_unavailable;
    }
}

int verify_yubikey_otp(const char *otp, int client_id, const char *api_key, const char *registered_id)
{
    return yubikey_validate(otp, client_id, api_key, registered_id, KRSH_YUBIKEY_URL, KRSH_CA_FILE);
}
