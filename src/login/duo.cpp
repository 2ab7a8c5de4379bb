/*
 * A client for Duo's Auth API v2 built on libcurl. duo_init checks the API host and keeps the keys
 * and CA certificates in a duo_handle. Every request goes through api_call: the form is signed
 * with HMAC-SHA1 over a canonical text, sent as a POST, and the JSON "response" object is
 * returned, while the last error text and raw body stay in the handle. duo_auth_preauth builds a
 * numbered factor menu and records the device ids in the handle. duo_auth_auth under the "prompt"
 * factor maps an answer such as "push2" back through those ids, so for numbered devices the
 * pre-authentication must run first on the same handle. Passcodes, the secret key and the request
 * form are wiped after use.
 */
#include "login/duo.h"

#include "common/text.h"
#include "login/service_ca.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// An answer larger than this is not a Duo answer.
constexpr size_t max_body = 1 << 20;

// A string that holds a secret and is wiped when it goes.
struct secret_string {
    // Copying is deleted, so the secret stays in this one string, and wipe() overwrites it on
    // destruction.
    std::string value;
    secret_string() = default;
    secret_string(const secret_string &) = delete;
    secret_string &operator=(const secret_string &) = delete;
    ~secret_string() { wipe(); }
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not optimise away. clear()
    // then empties the string.
    void wipe()
    {
        if (!value.empty())
            OPENSSL_cleanse(value.data(), value.size());
        value.clear();
    }
};

// Deleters for unique_ptr, so every early return in api_call frees the curl handle and the header
// list.
struct curl_closer {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_closer {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

using params_t = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// One handle per configured service. error and body describe only the most recent request, while
// devices carries over from a pre-authentication to the authentication that follows it.
struct duo_handle {
    std::string host;
    std::string ikey;
    secret_string skey;
    std::string progname;
    // the CA file's certificates, read once at the start; the requests run
    // without the installation's group
    std::string ca_pem;
    std::string ca_error;
    // The request timeout in seconds. duo_set_timeout changes it, and only to a positive value.
    long timeout = 30;
    std::string error;
    std::string body;
    // device ids of the last pre-authentication, in the order of its options
    std::vector<std::string> devices;
};

// Letters, digits and - _ . ~ are kept; every other byte becomes %XX in upper-case hex. So "a b@"
// becomes "a%20b%40", and the UTF-8 bytes C3 A9 become "%C3%A9". The c < 0x80 test keeps a locale
// from treating high bytes as letters.
std::string duo_percent_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80)
            out += static_cast<char>(c);
        else if (c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

// Gives "Day, DD Mon YYYY HH:MM:SS -0000" in UTC. The names are spelled out here, so the result
// does not depend on the process locale. The % 7 and % 12 keep the array indexes in range.
std::string duo_date(time_t t)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d -0000", days[tm.tm_wday % 7], tm.tm_mday,
             months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

namespace {

// Works on a copy: each key and value is encoded first, then the pairs are sorted by encoded key
// and then value. For example, username="a b" and factor="push" give "factor=push&username=a%20b".
// api_call uses this same text both in the signed canonical text and as the POST body.
std::string encode_params(params_t params)
{
    for (auto &p : params) {
        p.first = duo_percent_encode(p.first);
        p.second = duo_percent_encode(p.second);
    }
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto &p : params) {
        if (!out.empty())
            out += '&';
        out += p.first + "=" + p.second;
    }
    return out;
}

std::string lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Joins date, method, lower-cased host, path and the encoded parameters, one per line. The service
// has to rebuild exactly this text for the signature to match.
std::string duo_canonical(const std::string &date, const std::string &method, const std::string &host,
                          const std::string &path, const params_t &params)
{
    return date + "\n" + method + "\n" + lower(host) + "\n" + path + "\n" + encode_params(params);
}

// The HMAC-SHA1 of the canonical text under skey, as lower-level hex: a 20-byte MAC gives 40
// characters. An empty result means HMAC failed, and api_call then refuses to send.
std::string duo_signature(const std::string &skey, const std::string &canonical)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), skey.data(), static_cast<int>(skey.size()),
              reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), mac, &len))
        return "";
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    hex_encode(mac, hex, len);
    hex[2 * len] = '\0';
    return hex;
}

namespace {

// The libcurl write callback. Returning 0 instead of len makes libcurl abort the transfer, so body
// never grows past max_body (1 MiB).
size_t collect(char *data, size_t size, size_t n, void *userdata)
{
    auto *body = static_cast<std::string *>(userdata);
    size_t len = size * n;
    if (body->size() + len > max_body)
        return 0;
    body->append(data, len);
    return len;
}

// Runs one signed POST; the parsed "response" object on success.
bool api_call(duo_handle *duo, const char *path, const params_t &params, nlohmann::json &response)
{
    // error and body are cleared first, so after any return they describe this call only.
    duo->error.clear();
    duo->body.clear();
    if (!duo->ca_error.empty()) {
        duo->error = duo->ca_error;
        return false;
    }

    // curl_global_init runs once per process, even with several threads. Its result is kept, so
    // every later call fails with the same reason.
    static std::once_flag global_init;
    static CURLcode global_rc = CURLE_OK;
    std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) {
        duo->error = curl_easy_strerror(global_rc);
        return false;
    }

    std::unique_ptr<CURL, curl_closer> curl(curl_easy_init());
    if (!curl) {
        duo->error = "cannot create an HTTP handle";
        return false;
    }

    // One date string is used both in the signed text and in the Date header, and the two must be
    // identical.
    std::string date = duo_date(time(nullptr));
    std::string sig = duo_signature(duo->skey.value, duo_canonical(date, "POST", duo->host, path, params));
    // The Authorization header is Basic base64("ikey:signature"). If that does not fit in 512
    // bytes, base64_encode fails and the request is not sent.
    std::string auth = duo->ikey + ":" + sig;
    char b64[512];
    size_t b64len = 0;
    if (sig.empty() || base64_encode(reinterpret_cast<const unsigned char *>(auth.data()), auth.size(), b64,
                                     sizeof b64, &b64len) != 0) {
        duo->error = "cannot sign the request";
        return false;
    }

    secret_string form;  // may carry a passcode
    form.value = encode_params(params);

    curl_slist *raw = nullptr;
    raw = curl_slist_append(raw, ("Date: " + date).c_str());
    raw = curl_slist_append(raw, ("Authorization: Basic " + std::string(b64, b64len)).c_str());
    raw = curl_slist_append(raw, "Content-Type: application/x-www-form-urlencoded");
    std::unique_ptr<curl_slist, slist_closer> headers(raw);

    std::string url = "https://" + duo->host + path;
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only https is allowed and redirects are not followed, so the signed request goes only to the
    // checked host.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The answer decides a login: no proxy from the environment in between.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!duo->ca_pem.empty()) {
        // CURL_BLOB_COPY makes libcurl keep its own copy, so the local blob may go out of scope.
        // With no CA file, libcurl's default store is used.
        curl_blob ca = {duo->ca_pem.data(), duo->ca_pem.size(), CURL_BLOB_COPY};
        if (curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca) != CURLE_OK) {
            duo->error = "the CA certificates cannot be handed to libcurl";
            return false;
        }
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT, duo->timeout);
    // Stops libcurl from using signals for its timeouts, so a request can time out without
    // disturbing the process's signal handling.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, duo->progname.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.value.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.value.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &duo->body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        duo->error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return false;
    }
    long http = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &http);

    // Parsing does not throw: bad JSON comes back as a discarded value and is reported together
    // with the HTTP code.
    nlohmann::json doc = nlohmann::json::parse(duo->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        duo->error = "HTTP " + std::to_string(http) + ": the answer is not JSON";
        return false;
    }
    auto text = [&](const nlohmann::json &o, const char *key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Any stat other than "OK" becomes the error "code: message (message_detail)". For example,
    // {"stat":"FAIL","code":N,"message":"M"} gives "N: M". If nothing is available, the error is
    // just the HTTP code.
    if (text(doc, "stat") != "OK") {
        std::string code;
        if (auto it = doc.find("code"); it != doc.end() && it->is_number_integer())
            code = std::to_string(it->get<long long>()) + ": ";
        duo->error = code + text(doc, "message");
        std::string detail = text(doc, "message_detail");
        if (!detail.empty())
            duo->error += " (" + detail + ")";
        if (duo->error.empty())
            duo->error = "HTTP " + std::to_string(http);
        return false;
    }
    auto it = doc.find("response");
    // Even with stat "OK", success needs HTTP 200 and an object under "response".
    if (http != 200 || it == doc.end() || !it->is_object()) {
        duo->error = "HTTP " + std::to_string(http) + ": no response object";
        return false;
    }
    response = *it;
    return true;
}

// The value of key as a string, or empty when the key is missing or not a string.
std::string text_of(const nlohmann::json &o, const char *key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The factor menu of a pre-authentication answer that asks for a second
// factor: one numbered option per device and capability.
void build_prompt(duo_handle *duo, const std::string &username, const nlohmann::json &resp, duo_auth &out)
{
    // The device list is replaced here, so device numbers always refer to this latest menu.
    duo->devices.clear();
    struct kind {
        const char *capability;
        const char *label;
    };
    // Options come out in this fixed capability order for each device, whatever order the service
    // lists the capabilities in.
    static const kind kinds[] = {{"push", "Duo Push to "}, {"phone", "Phone call to "}, {"sms", "SMS passcodes to "}};
    std::string menu;
    auto devices = resp.find("devices");
    if (devices != resp.end() && devices->is_array()) {
        for (const auto &dev : *devices) {
            if (!dev.is_object())
                continue;
            std::string id = text_of(dev, "device");
            if (id.empty())
                continue;
            // A device gets its number before its capabilities are checked, so a device without a
            // capabilities array still uses up a number but adds no option. Devices without an id
            // get neither.
            duo->devices.push_back(id);
            std::string device_no = std::to_string(duo->devices.size());
            std::string name = text_of(dev, "display_name");
            if (name.empty())
                name = text_of(dev, "number");
            if (name.empty())
                name = text_of(dev, "name");
            auto caps = dev.find("capabilities");
            if (caps == dev.end() || !caps->is_array())
                continue;
            for (const auto &k : kinds) {
                bool has = std::any_of(caps->begin(), caps->end(),
                                       [&](const nlohmann::json &c) { return c.is_string() && c == k.capability; });
                if (!has)
                    continue;
                duo_factor_option opt;
                opt.key = std::to_string(out.factors.size() + 1);
                // The factor is the capability plus the device number. For example, device 1 with
                // push and sms and device 2 with phone give options 1 "push1", 2 "sms1" and 3
                // "phone2". This is the form that duo_auth_auth parses under "prompt".
                opt.factor = k.capability + device_no;
                opt.label = k.label + name;
                menu += " " + opt.key + ". " + opt.label + "\n";
                out.factors.push_back(std::move(opt));
            }
        }
    }
    out.prompt_text = "Duo two-factor login for " + username + "\n\nEnter a passcode or select one of the following options:\n\n" +
                      menu + "\nPasscode or option (1-" + std::to_string(out.factors.size()) + "): ";
}

// A null or empty address, or "NA", is left out of the request.
bool ip_usable(const char *ipaddr)
{
    return ipaddr && ipaddr[0] != '\0' && std::strcmp(ipaddr, "NA") != 0;
}

}  // namespace

// Returns null when any key is missing or the host has a character other than an ASCII letter, a
// digit, or . - : [ ]. So "api.example:443" is accepted, but "host/path" is rejected and cannot
// add a path or query to the URL. The caller owns the handle and frees it with duo_close.
duo_handle *duo_init(const char *apihost, const char *ikey, const char *skey, const char *progname, const char *cafile)
{
    if (!apihost || !ikey || !skey || !apihost[0] || !ikey[0] || !skey[0])
        return nullptr;
    // The host becomes part of a URL: a host name or address, with a port.
    for (const char *p = apihost; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return nullptr;
    }
    auto *duo = new duo_handle;
    duo->host = apihost;
    duo->ikey = ikey;
    duo->skey.value = skey;
    duo->progname = progname ? progname : "";
    // A CA file that cannot be read fails every request, with its reason.
    if (cafile && cafile[0] != '\0')
        read_service_ca(cafile, duo->ca_pem, duo->ca_error);
    return duo;
}

duo_code duo_set_timeout(duo_handle *duo, int seconds)
{
    if (!duo || seconds <= 0)
        return DUO_LIB_ERROR;
    duo->timeout = seconds;
    return DUO_OK;
}

// The caller owns the result and frees it with duo_auth_free. Null means failure, and duo_geterr
// gives the reason. Only an "auth" result rebuilds the menu and the device list. An "enroll"
// result shows status_msg with the enrollment URL on the next line, and any other result shows
// status_msg alone.
duo_auth *duo_auth_preauth(duo_handle *duo, const char *username, const char *ipaddr)
{
    if (!duo)
        return nullptr;
    params_t params{{"username", username ? username : ""}};
    if (ip_usable(ipaddr))
        params.emplace_back("ipaddr", ipaddr);
    nlohmann::json resp;
    if (!api_call(duo, "/auth/v2/preauth", params, resp))
        return nullptr;
    auto out = std::make_unique<duo_auth>();
    out->result = text_of(resp, "result");
    out->status_msg = text_of(resp, "status_msg");
    if (out->result == "auth") {
        build_prompt(duo, username ? username : "", resp, *out);
    } else if (out->result == "enroll") {
        out->prompt_text = out->status_msg;
        std::string url = text_of(resp, "enroll_portal_url");
        if (!url.empty())
            out->prompt_text += (out->prompt_text.empty() ? "" : "\n") + url;
    } else {
        out->prompt_text = out->status_msg;
    }
    return out.release();
}

duo_auth *duo_auth_auth(duo_handle *duo, const char *username, const char *factor, const char *ipaddr,
                        const char *value)
{
    if (!duo || !factor)
        return nullptr;
    secret_string passcode;
    std::string kind, device;
    std::string v = value ? value : "";
    // "passcode" sends value unchanged. "prompt" interprets the answer, and any other factor is
    // refused before any request is made.
    if (std::strcmp(factor, "passcode") == 0) {
        kind = "passcode";
        passcode.value = v;
    } else if (std::strcmp(factor, "prompt") == 0) {
        // "push2": push to the second device of the menu; "push": the
        // service picks the device; anything else is a passcode.
        for (const char *name : {"auto", "push", "phone", "sms"}) {
            size_t n = std::strlen(name);
            if (v.compare(0, n, name) != 0)
                continue;
            std::string rest = v.substr(n);
            if (rest.empty()) {
                kind = name;
                device = "auto";
            } else if (rest.size() <= 3 && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                size_t idx = static_cast<size_t>(std::stoul(rest));
                if (idx >= 1 && idx <= duo->devices.size()) {
                    kind = name;
                    device = duo->devices[idx - 1];
                }
            }
            break;
        }
        if (kind.empty()) {
            kind = "passcode";
            passcode.value = v;
        }
    } else {
        duo->error = std::string("unknown factor ") + factor;
        return nullptr;
    }
    // The local copy of the answer is overwritten once it has been moved into passcode.
    OPENSSL_cleanse(v.data(), v.size());

    params_t params{{"username", username ? username : ""}, {"factor", kind}};
    if (kind == "passcode")
        params.emplace_back("passcode", passcode.value);
    else
        params.emplace_back("device", device);
    if (ip_usable(ipaddr))
        params.emplace_back("ipaddr", ipaddr);
    nlohmann::json resp;
    bool ok = api_call(duo, "/auth/v2/auth", params, resp);
    // Every parameter value, including the passcode, is overwritten whether or not the call
    // succeeded.
    for (auto &p : params)
        OPENSSL_cleanse(p.second.data(), p.second.size());
    if (!ok)
        return nullptr;
    auto out = std::make_unique<duo_auth>();
    out->result = text_of(resp, "result");
    out->status = text_of(resp, "status");
    out->status_msg = text_of(resp, "status_msg");
    return out.release();
}

void duo_auth_free(duo_auth *auth)
{
    delete auth;
}

// The text stays valid until the next request on this handle or duo_close. With no handle it is
// "no handle".
const char *duo_geterr(duo_handle *duo)
{
    return duo ? duo->error.c_str() : "no handle";
}

// The raw body of the last request, up to 1 MiB, including failed answers. It is empty when there
// is no handle.
const char *duo_get_response(duo_handle *duo)
{
    return duo ? duo->body.c_str() : "";
}

// Deleting the handle also wipes the secret key through secret_string's destructor.
void duo_close(duo_handle *duo)
{
    delete duo;
}
