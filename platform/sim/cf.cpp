// Core Foundation strings and booleans.
#include "platform/sim/cf.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

struct __CFString {
    std::atomic<long> references{1};
    bool constant = false;
    std::u16string units;
};

struct __CFBoolean {
    bool value;
};

struct __CFAllocator {};

namespace {

const __CFBoolean true_value{true};
const __CFBoolean false_value{false};

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing above U+10FFFF).
bool decode_utf8(std::string_view bytes, std::u16string* out) {
    std::u16string units;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        char32_t code = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1F;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07;
            length = 4;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    *out = std::move(units);
    return true;
}

bool encode_utf8(const std::u16string& units, std::string* out) {
    std::string bytes;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t code = units[i];
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (code >> 18));
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    *out = std::move(bytes);
    return true;
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = &true_value;
const CFBooleanRef kCFBooleanFalse = &false_value;

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (cStr == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
    return sim::make_cfstring_utf8(std::string_view(cStr, std::strlen(cStr)));
}

CFIndex CFStringGetLength(CFStringRef theString) { return static_cast<CFIndex>(theString->units.size()); }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > (CFIndex{1} << 52)) return kCFNotFound;
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (theString == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return false;
    std::string bytes;
    if (!encode_utf8(theString->units, &bytes)) return false;
    if (bufferSize < 0 || static_cast<std::size_t>(bufferSize) < bytes.size() + 1) return false;
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffer[bytes.size()] = '\0';
    return true;
}

CFTypeRef CFRetain(CFTypeRef cf) {
    // Only strings are reference counted here; booleans are constants.
    auto* string = const_cast<__CFString*>(static_cast<const __CFString*>(cf));
    if (cf != kCFBooleanTrue && cf != kCFBooleanFalse && !string->constant)
        string->references.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf == kCFBooleanTrue || cf == kCFBooleanFalse) return;
    auto* string = const_cast<__CFString*>(static_cast<const __CFString*>(cf));
    if (string->constant) return;
    if (string->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete string;
}

CFStringRef __CFStringMakeConstantString(const char* cStr) {
    static std::mutex mutex;
    // Never destroyed, so the constants stay reachable to the very end: leak checkers
    // look after static destructors have run.
    static auto& constants = *new std::map<std::string, const __CFString*>;
    std::lock_guard<std::mutex> guard(mutex);
    auto& slot = constants[cStr];
    if (slot == nullptr) {
        auto* string = new __CFString;
        string->constant = true;
        decode_utf8(cStr, &string->units);
        slot = string;
    }
    return slot;
}

}  // extern "C"

namespace sim {

CFStringRef make_cfstring(std::u16string units) {
    auto* string = new __CFString;
    string->units = std::move(units);
    return string;
}

CFStringRef make_cfstring_utf8(std::string_view utf8) {
    std::u16string units;
    if (!decode_utf8(utf8, &units)) return nullptr;
    return make_cfstring(std::move(units));
}

CFStringRef make_unencodable_cfstring(std::string_view text) {
    std::u16string units;
    decode_utf8(text, &units);
    units.push_back(u'\xD800');
    return make_cfstring(std::move(units));
}

bool is_utf8(std::string_view bytes) {
    std::u16string units;
    return decode_utf8(bytes, &units);
}

bool cfstring_utf8(CFStringRef string, std::string* out) { return encode_utf8(string->units, out); }

long cfstring_references(CFStringRef string) { return string->references.load(); }

}  // namespace sim
