// The meeting applications the tool serves, by the ids the parent app names them with.
// How each is recognised on a system is the platform's (src/system/meetings.h).
#pragma once

#include <array>
#include <string_view>

namespace tavrel_audio {

// The application ids, in catalogue order: the values --app takes (the first is the
// default) and the labels of the probe report.
inline constexpr std::array<std::string_view, 3> application_ids{"tencent", "zoom", "teams"};

// True for one of the ids.
constexpr bool is_application_id(std::string_view id) {
    for (const std::string_view known : application_ids)
        if (id == known) return true;
    return false;
}

}  // namespace tavrel_audio
