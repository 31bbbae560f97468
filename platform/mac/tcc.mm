// The privacy framework's request, called with a real block.
#include "platform/api/TCC.h"

#include <memory>
#include <utility>

namespace mac {

void TCCAccessRequest(void* function, CFStringRef service, CFDictionaryRef options,
                      std::function<void(bool granted)> completion) {
    // void TCCAccessRequest(CFStringRef, CFDictionaryRef, void (^)(Boolean)), as Apple's
    // own IOHIDLib.c declares it.
    using Request = void (*)(CFStringRef, CFDictionaryRef, void (^)(Boolean));
    // The framework copies the block and may call it after this call has returned, or
    // never; the block's copy of `holder` keeps the completion alive for as long as it
    // keeps the block.
    auto holder = std::make_shared<std::function<void(bool)>>(std::move(completion));
    reinterpret_cast<Request>(function)(service, options, ^(Boolean granted) {
      (*holder)(granted != 0);
    });
}

}  // namespace mac
