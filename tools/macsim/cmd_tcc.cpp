// macsim tcc ...: the audio-capture privacy decision and how the prompt answers.
#include <iostream>
#include <string>

#include "platform/sim/world/world.h"
#include "tools/macsim/commands.h"

namespace macsim {

namespace {

int tcc(const Args& args) {
    if (args.empty()) throw UsageError("tcc needs status, answer, prompt-delay or show");
    if (args[0] == "show") {
        if (args.size() != 1) throw UsageError("tcc show takes no arguments");
        const world::Privacy privacy = world::privacy();
        std::cout << "status " << privacy.status << "\nanswer " << privacy.answer << "\nprompt-delay "
                  << privacy.prompt_delay_ms << "\nrequests " << privacy.requests << "\n";
        return 0;
    }
    if (args.size() != 2) throw UsageError("tcc " + args[0] + " needs one value");
    const std::string& value = args[1];
    world::Lock lock;
    world::Privacy privacy = world::privacy();
    if (args[0] == "status") {
        if (value != "granted" && value != "denied" && value != "undecided")
            throw UsageError("status must be granted, denied or undecided: " + value);
        privacy.status = value;
    } else if (args[0] == "answer") {
        if (value != "allow" && value != "deny" && value != "none")
            throw UsageError("answer must be allow, deny or none: " + value);
        privacy.answer = value;
    } else if (args[0] == "prompt-delay") {
        const long delay = parse_long(value, "prompt-delay");
        if (delay < 0 || delay > 3600000) throw UsageError("prompt-delay must be 0 to 3600000 ms: " + value);
        privacy.prompt_delay_ms = static_cast<int>(delay);
    } else {
        throw UsageError("unknown tcc command " + args[0]);
    }
    world::save_privacy(privacy);
    return 0;
}

const bool registered = register_command(
    {"tcc",
     {"tcc status granted|denied|undecided the audio-capture permission as the system holds it; taps deliver "
      "zeros unless it is granted",
      "tcc answer allow|deny|none         how the user answers a prompt (none: not at all; a process's "
      "first I/O procedure creation then gives up after 60 s and Core Audio fails in that process)",
      "tcc prompt-delay MS                how long the user takes to answer a prompt (default 50); while "
      "undecided, a request and a process's first I/O procedure creation show one",
      "tcc show                           prints status, answer, prompt-delay and requests (prompts "
      "shown)"},
     tcc});

}  // namespace

}  // namespace macsim
