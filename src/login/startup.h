// Start-up pieces of main that do not depend on the login.
#pragma once

#include <cstdio>
#include <string>

// OpenSSL with its default and legacy providers (the recordings' RC4 lives
// in the legacy one). Returns false when a provider cannot be loaded.
bool init_crypto();

void init_locale(const char *name);

// The lines of kr.conf that were skipped, and why the gateway's key is
// not offered when its file could not be read, one a line: written to the
// account's krsh.log once it is open.
void log_skipped_configuration(FILE *log);

// Ends the process when kr.conf or kr.keys cannot be used: "Error reading
// configuration." and the cause, on the terminal and in the account's
// krsh.log (opened, like everything of the user, with the user's rights),
// where the lines skipped before it come first.
[[noreturn]] void configuration_fatal(const std::string &cause);

std::string version_text();
std::string help_text();
// The configuration path and the lines of it that krsh took at start-up
// (db_config_taken: the database password masked, nothing of a line it
// skipped).
std::string configuration_text(const char *path);
