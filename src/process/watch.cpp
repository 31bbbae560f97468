#include "src/process/watch.h"

#include <ctime>

#include "src/cli/events.h"
#include "src/system/scope.h"

namespace tavrel_audio {

void watch(const Lifetime& lifetime) {
    ready();
    for (;;) {
        {
            system::PassScope scope;
            lifetime.checkAlive();
        }
        // A signal cuts the sleep short (nanosleep is never restarted), so a stop is
        // noticed at once rather than up to 100 ms later; the rest is not slept.
        const timespec period{0, 100000000};
        ::nanosleep(&period, nullptr);
    }
}

}  // namespace tavrel_audio
