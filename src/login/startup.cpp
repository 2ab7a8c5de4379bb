#include "login/startup.h"

#include "common/i18n.h"
#include "common/privilege.h"
#include "common/term.h"
#include "common/version.h"
#include "config/kr_conf.h"
#include "config/secrets.h"
#include "paths.h"

#include <libssh2.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <clocale>
#include <cstdio>

bool init_crypto()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Loading one provider explicitly switches the implicit default off, so
    // both are loaded, once, before any thread exists.
    static OSSL_PROVIDER *def = nullptr, *legacy = nullptr;
    if (!def)
        def = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy)
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    return def != nullptr && legacy != nullptr;
}

void init_locale(const char *name)
{
    if (!setlocale(LC_ALL, name))
        return;
    bindtextdomain(KRSH_TEXT_DOMAIN, KRSH_LANG_DIR);
    textdomain(KRSH_TEXT_DOMAIN);
    // The catalogues live in the configuration directory: the one of this
    // locale is loaded now, with the group, and kept by the C library.
    // The locale's name has passed setlocale, which takes no path.
    group_scope catalogue(group_use::read_catalogue);
    (void)gettext("");
}

void log_skipped_configuration(FILE *log)
{
    for (const std::string &line : db_config_skipped)
        fprintf(log, "%s\n", line.c_str());
    if (!gateway_key_problem().empty())
        fprintf(log, "%s\n", gateway_key_problem().c_str());
}

void configuration_fatal(const std::string &cause)
{
    std::string text = _("Error reading configuration.");
    if (!cause.empty())
        text += " " + cause;
    if (FILE *log = open_session_log_stream()) {
        log_skipped_configuration(log);
        fprintf(log, "%s\n", text.c_str());
        fclose(log);
    }
    fatal_exit(1, text.c_str());
}

std::string version_text()
{
    char buf[1024];
    snprintf(buf, sizeof buf, _("%s %d.%d.%d\n(libssh2: %s)\n%s\n%s\n\n"), _("Korvessa version"),
             program_version_major, program_version_minor, program_version_patch, libssh2_version(0),
             _("Copyright (c) Korvessa. All rights reserved."), "https://korvessa.example/");
    return buf;
}

std::string help_text()
{
    return _("Parameters:\n -V Show version information\n -i Show configuration\n -h Show this help\n\n");
}

std::string configuration_text(const char *path)
{
    std::string out = std::string(_("Korvessa configuration")) + ": " + path;
    std::string lines;
    for (const std::string &line : db_config_taken)
        lines += line + "\n";
    for (size_t i = 0; i < lines.size(); i += 1023)
        out += "\t\t" + lines.substr(i, 1023);
    out += "\n\n";
    return out;
}
