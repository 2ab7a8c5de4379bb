// The Duo second factor: the whole dialogue of one pass.
#pragma once

// Results of verify_duo.
constexpr int duo_allowed = 0;
constexpr int duo_error = 1;          // set-up failed, or the service did not answer as expected
constexpr int duo_denied = 2;
constexpr int duo_enroll = 3;
constexpr int duo_bad_preauth = 4;    // a pre-authentication result that is none of the known ones
constexpr int duo_auth_failed = 5;    // the authentication call failed
constexpr int duo_no_input = 6;       // the terminal's input ended at a prompt

// Asks Duo for `username` (asked on the screen when null or empty) with
// the API host and keys; the factor choice and a passcode are read on the
// curses screen. `timeout` is in seconds, for each request.
int verify_duo(const char *username, const char *host, const char *ikey, const char *skey, int timeout);
