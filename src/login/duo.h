// A small client of the Duo Auth API v2: signed HTTPS requests over
// libcurl, answers read as JSON.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

// One choice of the factor prompt: the key the user types and the factor
// it stands for ("push1", "phone1", "sms1": kind and device number).
struct duo_factor_option {
    std::string key;
    std::string factor;
    std::string label;
};

// The answer of a pre-authentication or authentication call.
struct duo_auth {
    std::string result;       // "allow", "deny", "enroll", "auth"
    std::string status;       // authentication: "allow", "deny", "sent", ...
    std::string status_msg;
    std::string prompt_text;  // pre-authentication: the factor menu, or the enrolment text
    std::vector<duo_factor_option> factors;
};

struct duo_handle;

// Results of duo_set_timeout.
enum duo_code { DUO_OK = 0, DUO_LIB_ERROR = 1 };

// A handle for the API host (host or host:port) with the integration and
// secret keys. Certificates are checked against `cafile` (read here, once,
// with the installation's group; one that cannot be read fails every
// request with its reason), or the system's store when it is empty or null. Proxy settings of the environment are
// never used. Null when the arguments are unusable.
duo_handle *duo_init(const char *apihost, const char *ikey, const char *skey, const char *progname,
                     const char *cafile);
duo_code duo_set_timeout(duo_handle *duo, int seconds);

// POST /auth/v2/preauth. Null on failure (see duo_geterr).
duo_auth *duo_auth_preauth(duo_handle *duo, const char *username, const char *ipaddr);

// POST /auth/v2/auth. `factor` "prompt": `value` is an option's factor,
// a factor's own name ("push", "phone", "sms", "auto"), or else a passcode;
// `factor` "passcode": `value` is the passcode. `ipaddr` may be null.
// Null on failure (see duo_geterr).
duo_auth *duo_auth_auth(duo_handle *duo, const char *username, const char *factor, const char *ipaddr,
                        const char *value);

void duo_auth_free(duo_auth *auth);
// Why the last call failed.
const char *duo_geterr(duo_handle *duo);
// The body of the last response, as received.
const char *duo_get_response(duo_handle *duo);
void duo_close(duo_handle *duo);

// Building blocks of a request, shown here for their tests.
std::string duo_percent_encode(const std::string &text);
// "Tue, 21 Aug 2012 17:29:18 -0000", in English whatever the locale.
std::string duo_date(time_t t);
// date, method, host, path and the sorted, encoded parameters, one a line.
std::string duo_canonical(const std::string &date, const std::string &method, const std::string &host,
                          const std::string &path, const std::vector<std::pair<std::string, std::string>> &params);
std::string duo_signature(const std::string &skey, const std::string &canonical);
