#include "stoppoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace stoppoint {

void reached()
{
    static const long killAt = [] {
        const char *value = std::getenv("DBUPDATE_TEST_KILL_AT");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static long count = 0;
    if (killAt > 0 && ++count == killAt)
        std::raise(SIGKILL);
}

void signalPoint(const char *name)
{
    const char *value = std::getenv("DBUPDATE_TEST_SIGTERM_AT");
    if (value && std::strcmp(value, name) == 0)
        std::raise(SIGTERM);
}

} // namespace stoppoint
