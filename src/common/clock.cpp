/*
 * Reads the wall clock, or in test builds a source swapped in through an atomic pointer, plus a
 * monotonic millisecond count that no test source touches.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>

namespace {

#ifdef KRSH_TEST_BUILD
std::atomic<time_t (*)()> test_source{nullptr};
#endif

}  // namespace

time_t clock_now()
{
#ifdef KRSH_TEST_BUILD
    if (auto source = test_source.load())
        return source();
#endif
    return time(nullptr);
}

long long clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

#ifdef KRSH_TEST_BUILD
void set_test_clock(time_t (*source)())
{
    test_source = source;
}
#endif
