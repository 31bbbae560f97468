// The meeting applications the tool serves, and the rule that tells whether a process
// is the main process of one of them.
#pragma once

#include <string>
#include <vector>

#include "src/process/process.h"

namespace tavrel_audio {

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
