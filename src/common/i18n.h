// Message catalogue access: every text a user sees goes through _().
#pragma once

#include <libintl.h>

#ifndef _
#define _(text) gettext(text)
#endif
