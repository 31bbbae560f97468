// Stand-in internals: making CF strings from the simulated system's data.
#pragma once

#include <string>
#include <string_view>

#include "platform/api/CoreFoundation.h"

namespace sim {

// A new CFString (one reference, the caller's) holding UTF-16 `units` as they are,
// lone surrogates and zero units included.
CFStringRef make_cfstring(std::u16string units);
// A new CFString from UTF-8 bytes (embedded zero bytes kept); null when not valid UTF-8.
CFStringRef make_cfstring_utf8(std::string_view utf8);
// A new CFString with no UTF-8 form: `text` followed by a lone surrogate.
CFStringRef make_unencodable_cfstring(std::string_view text);
// True when `bytes` is valid UTF-8 (embedded zero bytes allowed), as an NSString of them
// would be made.
bool is_utf8(std::string_view bytes);
// The UTF-8 form, or false when it has none.
bool cfstring_utf8(CFStringRef string, std::string* out);
// References a CFString holds now (for leak checks in tests).
long cfstring_references(CFStringRef string);

}  // namespace sim
