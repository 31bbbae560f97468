// macsim tcc ...: the audio-capture privacy decision and how the prompt answers.
#include <iostream>
#include <string>

#include "tools/macsim/commands.h"
#include "platform/sim/world/world.h"

namespace macsim {

namespace {

int tcc(const Args& args) {
    if (args.empty()) throw UsageError("tcc needs status, answer or show");
    if (args[0] == "show") {
        if (args.size() != 1) throw UsageError("tcc show takes no arguments");
        const world::Privacy privacy = world::privacy();
        std::cout << "status " << privacy.status << "\nanswer " << privacy.answer << "\nrequests " << privacy.requests
                  << "\n";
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
    } else {
        throw UsageError("unknown tcc command " + args[0]);
    }
    world::save_privacy(privacy);
    return 0;
}

const bool registered =
    register_command({"tcc",
                      {"tcc status granted|denied|undecided the audio-capture permission as the system holds it",
                       "tcc answer allow|deny|none         how the prompt answers a request (none: never)",
                       "tcc show                           prints status, answer and requests (prompts shown)"},
                      tcc});

}  // namespace

}  // namespace macsim
