// The meeting applications on a Mac: the bundle identifiers each is installed under, and
// the rule that tells whether a process is the main process of one of them.
#pragma once

#include <string>
#include <vector>

#include "src/process/process.h"

namespace tavrel_mac {

// One entry per application, in the order of the tool's application ids: the id first,
// then the bundle identifiers it may be installed under.
extern const std::vector<std::vector<std::string>> meeting_applications;
// Every bundle identifier of the catalogue, in catalogue order.
extern const std::vector<std::string> meeting_bundle_identifiers;

// True when `process` is the main process of the meeting application `application`.
// Asks the system afresh on every call, raises nothing, and answers false whenever
// something is missing or the id is not one of the three.
bool meeting(const tavrel_audio::Process& process, const std::string& application);

}  // namespace tavrel_mac
