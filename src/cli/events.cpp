#include "src/cli/events.h"

#include <cstdio>

namespace tavrel_audio {

namespace {

void write_line(const std::string& line) {
    // Results are not tested: with SIGPIPE ignored a closed stderr only loses the line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (byte < 0x20) {
            quoted.append("\\u00");
            quoted.push_back(hex[byte >> 4]);
            quoted.push_back(hex[byte & 0x0f]);
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::string ready_line() { return "{\"type\":\"ready\"}\n"; }

std::string rebuilt_line(std::string_view code) {
    std::string line = "{\"type\":\"rebuilt\",\"code\":\"";
    line.append(code);
    line.append("\"}\n");
    return line;
}

std::string error_line(std::string_view code) { return "{\"type\":\"error\",\"code\":" + json_string(code) + "}\n"; }

void ready() { write_line(ready_line()); }

void rebuilt(std::string_view code) { write_line(rebuilt_line(code)); }

void write_error(std::string_view code) { write_line(error_line(code)); }

}  // namespace tavrel_audio
