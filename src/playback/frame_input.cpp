#include "src/playback/frame_input.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "src/cli/errors.h"

namespace tavrel_audio {

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr int kWaitMilliseconds = 5;

std::uint32_t little_endian(const std::uint8_t* bytes) {
    return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
           (std::uint32_t(bytes[3]) << 24);
}

// Erases what the parse consumed from the front of the buffer on every way out, so the
// buffer never holds a frame that was already handed on.
class ConsumeFront {
public:
    explicit ConsumeFront(std::vector<std::uint8_t>& buffer) : buffer_(buffer) {}
    ~ConsumeFront() { buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed)); }
    ConsumeFront(const ConsumeFront&) = delete;
    ConsumeFront& operator=(const ConsumeFront&) = delete;

    std::size_t consumed = 0;

private:
    std::vector<std::uint8_t>& buffer_;
};

}  // namespace

bool allowed_rate(std::uint32_t rate) {
    switch (rate) {
        case 1000:
        case 1080:
        case 1100:
        case 1150:
        case 1200:
        case 1250:
            return true;
        default:
            return false;
    }
}

FrameInput::FrameInput(std::uint32_t frame_limit, std::uint64_t queued_limit)
    : frame_limit_(frame_limit), queued_limit_(queued_limit) {}

void FrameInput::read(int fd) {
    if (input_ended_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMilliseconds));
        return;
    }
    pollfd wait{fd, POLLIN, 0};
    // Only the returned events count: a failed or interrupted poll leaves them at 0.
    (void)::poll(&wait, 1, kWaitMilliseconds);
    // A descriptor that is not open, or that reports an error with nothing to read,
    // would answer every poll at once and never deliver a byte.
    if ((wait.revents & POLLNVAL) != 0) fail(code::input_failed);
    if ((wait.revents & (POLLIN | POLLHUP)) == 0) {
        if ((wait.revents & POLLERR) != 0) fail(code::input_failed);
        return;
    }

    const ssize_t count = ::read(fd, scratch_.data(), scratch_.size());
    if (count > 0) {
        append(scratch_.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
        input_ended_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
        fail(code::input_failed);
    }
}

void FrameInput::append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
}

void FrameInput::parse(FrameSink& sink) {
    ConsumeFront front(buffer_);
    while (buffer_.size() - front.consumed >= kHeaderBytes) {
        const std::uint8_t* header = buffer_.data() + front.consumed;
        const std::uint32_t length = little_endian(header);
        const std::uint32_t word = little_endian(header + 4);

        if (length == 0) {
            if (!allowed_rate(word)) fail(code::invalid_playback_rate);
            sink.apply_rate(word);
            front.consumed += kHeaderBytes;
            continue;
        }

        // Refused on the header alone: a bad length would otherwise hold the stream
        // hostage until its payload arrived, or never.
        if (length > frame_limit_ || length % 2 != 0) fail(code::invalid_pcm_frame);
        if (buffer_.size() - front.consumed < kHeaderBytes + length) break;

        if (sink.queued_bytes() + length > queued_limit_ || word != next_sequence_)
            fail(code::output_backlog_or_sequence);
        sink.enqueue(word, header + kHeaderBytes, length);
        front.consumed += kHeaderBytes + length;
        ++next_sequence_;
    }
}

void FrameInput::check_end() const {
    if (input_ended_ && !buffer_.empty()) fail(code::truncated_frame);
}

}  // namespace tavrel_audio
