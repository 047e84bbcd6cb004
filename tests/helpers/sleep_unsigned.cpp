// Must not compile: with <unistd.h> seen, sleep(100u) could be POSIX's
// sleep in seconds, so the millisecond overload makes the call ambiguous.
// Built only by the test sleep_unsigned_is_refused.
#include <kaglobal.h>

#include <unistd.h>

void pauseBriefly()
{
    sleep(100u);
}
