// The private privacy framework, which the tool loads at run time by its path
// (mac::dlopen) and whose two functions it finds with mac::dlsym.
//
// TCCAccessPreflight is a plain C function and is called through its pointer. The
// request takes a completion block, so it is called through mac::TCCAccessRequest,
// which makes the block: a real one of the Blocks ABI (void (^)(Boolean), as Apple's
// own callers declare it) that the framework copies, calls on a thread of its choosing,
// and releases.
#pragma once

#include <functional>

#include "platform/api/CoreFoundation.h"

namespace mac {

// int TCCAccessPreflight(CFStringRef service, CFDictionaryRef options): 0 granted,
// 1 denied, anything else not decided.
using TCCAccessPreflightFunction = int (*)(CFStringRef service, CFDictionaryRef options);

// Calls `function` (the framework's TCCAccessRequest, as mac::dlsym found it) with a
// completion block that calls `completion` with the user's decision. The block owns a
// copy of `completion` for as long as the framework keeps the block, which may be
// after this call has returned, or forever.
void TCCAccessRequest(void* function, CFStringRef service, CFDictionaryRef options,
                      std::function<void(bool granted)> completion);

}  // namespace mac
