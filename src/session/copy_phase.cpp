// The file copy of modes 'C' and 'D' runs here, on the authenticated
// connection.
#include "session/engine.h"

#include <cstdio>

int run_copy_phase(session_call &call)
{
    fputs("File copy is not available in this build\n", stderr);
    return normal_end(call, 1);
}
