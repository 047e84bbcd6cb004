#include "stoppoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace stoppoint {

namespace {

// Ends the process at once, no clean-up, no flush, as a power cut would.
[[noreturn]] void killSelf()
{
#ifdef _WIN32
    // An exit code in the range of a process stopped by a fault, so that
    // the parent sees it crashed, as after SIGKILL.
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000009u);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

} // namespace

void reached()
{
    static const long killAt = [] {
        const char *value = std::getenv("DBUPDATE_TEST_KILL_AT");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static long count = 0;
    if (killAt > 0 && ++count == killAt)
        killSelf();
}

// On Windows the signal goes to the handler interruption.h installs for
// raise(), as a console control event would reach it.
void signalPoint(const char *name)
{
    const char *value = std::getenv("DBUPDATE_TEST_SIGTERM_AT");
    if (value && std::strcmp(value, name) == 0)
        std::raise(SIGTERM);
}

} // namespace stoppoint
