// The printable-text helpers live in common/ so that sessions and login
// share them; the menu keeps this name for them.
#pragma once

#include "common/screen_text.h"
