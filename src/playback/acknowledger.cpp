// The output side of the play wire format (src/playback/frame_input.h), apart from the
// parser so that the parser links without the stdout writer and the lifetime checks.
#include <stdexcept>
#include <string>

#include "src/cli/stdout_writer.h"
#include "src/playback/frame_input.h"

namespace tavrel_audio {

std::array<std::uint8_t, 8> acknowledgement(std::uint32_t sequence) {
    return {'T',
            'V',
            'R',
            '1',
            static_cast<std::uint8_t>(sequence),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence >> 16),
            static_cast<std::uint8_t>(sequence >> 24)};
}

void Acknowledger::track(std::uint32_t sequence, std::uint32_t bytes) {
    tracked_.emplace_back(sequence, bytes);
    queued_bytes_ += bytes;
}

void Acknowledger::acknowledge(std::vector<std::uint32_t>& played) {
    for (const std::uint32_t sequence : played) {
        if (tracked_.empty() || tracked_.front().first != sequence)
            throw std::logic_error("the output queue reported frame " + std::to_string(sequence) + " out of order");
        const std::array<std::uint8_t, 8> record = acknowledgement(sequence);
        write_all(record.data(), record.size(), lifetime_, fd_);
        queued_bytes_ -= tracked_.front().second;
        tracked_.pop_front();
    }
    played.clear();
}

}  // namespace tavrel_audio
