// The command grammar on arbitrary words: the input, split at zero bytes, becomes the
// arguments after the program name. The routines only record that they ran; the entry
// must either run exactly one of them and return 0, or run none and return 1, apart from
// `--help` and `--version` alone, which run none and return 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/cli/entry.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"meeting-audio"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) words.push_back(word);
    if (words.size() > 16) return 0;

    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int calls = 0;
    std::string play_uid;
    tavrel_audio::Routines routines{
        [&] { ++calls; },
        [&](bool) { ++calls; },
        [&](const tavrel_audio::Lifetime&, const std::string& uid) {
            ++calls;
            play_uid = uid;
        },
        [&](const tavrel_audio::Lifetime&) { ++calls; },
        [&](const tavrel_audio::Lifetime&) { ++calls; },
    };
    const int status =
        tavrel_audio::run_entry(static_cast<int>(words.size()), argv.data(), routines, {/*process_wide=*/false});
    const bool asks_about_tool = words.size() == 2 && (words[1] == "--help" || words[1] == "--version");
    if (asks_about_tool)
        require(status == 0 && calls == 0);
    else
        require((status == 0 && calls == 1) || (status == 1 && calls == 0));
    if (!play_uid.empty()) require(words.size() >= 5 && play_uid == words[4]);
    return 0;
}
