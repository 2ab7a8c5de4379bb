/*
 * Returns the version as text, the same numbers as the header's constants.
 */
#include "common/version.h"

const char *program_version_text()
{
    return "7.29.11";
}
