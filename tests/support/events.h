// The event lines the parent application reads on the tool's standard error, spelled out
// byte for byte (the tool's own writer is not used here, so a test of it catches a
// change of the bytes). Codes are plain words: nothing in them needs JSON quoting.
#pragma once

#include <string>

namespace test_support::event {

// One event as Child::read_err_line returns it: the JSON object, without its line feed.
inline const std::string ready = R"({"type":"ready"})";
inline std::string rebuilt(const std::string& code) { return R"({"type":"rebuilt","code":")" + code + "\"}"; }
inline std::string error(const std::string& code) { return R"({"type":"error","code":")" + code + "\"}"; }

// The event as written to standard error: followed by its line feed.
inline std::string line(const std::string& event) { return event + "\n"; }

}  // namespace test_support::event
