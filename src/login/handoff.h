// Logins that the web panel has already vouched for: the token of its
// browser terminal and the token of a SAML sign-in. Also the rule that ties
// a login to an open web-panel session.
#pragma once

#include <ctime>
#include <string_view>

// A token stamped `stamp` is good at `now` while now lies within `lifetime`
// seconds after the stamp, and not more than a small clock skew before it.
bool handoff_time_ok(long long stamp, time_t now, long long lifetime);

// The web terminal token: "<id>#<time>", only from 127.0.0.1.
bool accept_web_handoff(time_t now);
// The SAML token: "<client ip><email><id>#<time>".
bool accept_saml_handoff(time_t now);
// Refuses the login when the site requires an open web-panel session and
// the user's has ended.
void apply_web_logout_rule(time_t now);

// The whole step, in its order, with the "login"/"incomplete" audit row.
// True when a hand-off vouched for the login (login_mode is then "WEB" or
// "SAML" and no second factor is asked).
bool run_handoffs();
