#include "src/commands/permission.h"

#include <iostream>

#include "src/cli/stdout_writer.h"
#include "src/system/permission.h"

namespace tavrel_audio {

void write_permission_report(bool request) {
    // The first part goes out before the answer: a request can wait for the user for two
    // minutes, and the parent sees the report begun.
    std::cout << R"({"systemAudio":")";
    std::cout.flush();
    const char* word = request ? system::request_capture_permission() : system::preflight_capture_permission();
    std::cout << word << R"("})";
    end_report(std::cout);
}

}  // namespace tavrel_audio
