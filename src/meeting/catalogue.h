// The meeting applications the tool serves, and the rule that tells whether a process
// is the main process of one of them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "src/process/process.h"

namespace tavrel_audio {

// The application ids, in catalogue order: the values --app takes (the first is the
// default) and the labels of the probe report.
inline constexpr std::array<std::string_view, 3> application_ids{"tencent", "zoom", "teams"};
bool is_application_id(std::string_view id);

// One entry per application, in a fixed order: the application id ("tencent", "zoom",
// "teams") first, then the bundle identifiers it may be installed under.
extern const std::vector<std::vector<std::string>> meeting_applications;
// Every bundle identifier of the catalogue, in catalogue order.
extern const std::vector<std::string> meeting_bundle_identifiers;

// True when `process` is the main process of the meeting application `application`.
// Asks the system afresh on every call, raises nothing, and answers false whenever
// something is missing or the id is not one of the three.
bool meeting(const Process& process, const std::string& application);

}  // namespace tavrel_audio
