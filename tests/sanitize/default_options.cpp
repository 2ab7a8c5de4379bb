// The options of a sanitizer build, compiled into every program of it:
// sshd starts the gateway's shell with an environment of its own, and a
// setgid process cannot even read its environment where the runtime looks
// for it (/proc/self/environ belongs to root then).
//
// Reports go to files in the build tree (KRSH_SANITIZER_LOG_DIR), where the
// tests collect them: a process started by a test writes into that test's
// folder (the tests put log_path into the environment of what they start,
// which overrides the one here), the setgid shell into "setgid", anything
// else into "other". Leak checks are off in a setgid process: the leak
// checker stops the threads with ptrace, which the kernel refuses a process
// whose real and effective groups differ.
#include <sys/auxv.h>

#define KRSH_REPORTS(sub) "log_path=" KRSH_SANITIZER_LOG_DIR "/" sub "/report:log_exe_name=1"

namespace {

const char *pick(const char *setgid, const char *other)
{
    return getauxval(AT_SECURE) != 0 ? setgid : other;
}

}  // namespace

extern "C" {

const char *__asan_default_options()
{
    return pick(KRSH_REPORTS("setgid") ":detect_leaks=0", KRSH_REPORTS("other") ":detect_leaks=1");
}

const char *__ubsan_default_options()
{
    return pick(KRSH_REPORTS("setgid") ":print_stacktrace=1", KRSH_REPORTS("other") ":print_stacktrace=1");
}

const char *__lsan_default_options()
{
    // a file in the report folder is a finding: no list of what was suppressed
    return "suppressions=" KRSH_SANITIZER_SUPPRESSIONS "/lsan.supp:print_suppressions=0";
}

const char *__tsan_default_options()
{
#define KRSH_TSAN ":second_deadlock_stack=1:suppressions=" KRSH_SANITIZER_SUPPRESSIONS "/tsan.supp:print_suppressions=0"
    return pick(KRSH_REPORTS("setgid") KRSH_TSAN, KRSH_REPORTS("other") KRSH_TSAN);
}

}  // extern "C"
