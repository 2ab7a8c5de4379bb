// YubiKey one-time passwords, checked by the validation service.
#pragma once

#include <string_view>

// Results of verify_yubikey_otp.
constexpr int yubikey_valid = 0;
constexpr int yubikey_invalid = -1;       // not this key, or refused by the service
constexpr int yubikey_replayed = -2;
constexpr int yubikey_setup_failed = -3;  // the validation client could not be set up
constexpr int yubikey_unavailable = -4;   // no trustworthy answer from the service

// Length of a one-time password: 12 characters of public id, 32 of token.
constexpr size_t yubikey_id_length = 12;
constexpr size_t yubikey_otp_length = 44;

// Whether the text is a one-time password as a key types it: modhex only,
// of the right length.
bool yubikey_otp_well_formed(std::string_view otp);

// Checks `otp` of the key `registered_id` with the site's client id and
// API key (hex) against the validation service of the installation.
int verify_yubikey_otp(const char *otp, int client_id, const char *api_key, const char *registered_id);

// The same against the service at `url_base` ("" : the library's
// defaults), trusting the certificates in `ca_file`.
int yubikey_validate(const char *otp, int client_id, const char *api_key, const char *registered_id,
                     const char *url_base, const char *ca_file);
