/*
 * Exercises the ring that carries captured audio from the I/O callback to a reader. Blocks enter
 * through input_callback, which stores a block whole or not at all and returns noErr either way,
 * so a refusal shows only in the ring's overflow and layout_changed flags. take_frames removes
 * whole frames in order. Both positions count bytes since the reset and keep growing past the
 * capacity; only the offset into data wraps. The last test runs both sides at once, with one
 * thread writing and one reading.
 */
#include "src/coreaudio/capture_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrel_mac {
namespace {

constexpr std::uint64_t kCap = CaptureRing::kCapacity;

// A byte pattern with a period that is no power of two, so a misplaced wrap shows.
std::uint8_t pattern(std::uint64_t position) { return static_cast<std::uint8_t>((position * 7 + 3) % 251); }

// Bytes depend on their absolute stream position, so expected data can be rebuilt for any stretch
// without keeping what was pushed.
std::vector<std::uint8_t> pattern_block(std::uint64_t from, std::size_t size) {
    std::vector<std::uint8_t> block(size);
    for (std::size_t i = 0; i < size; ++i) block[i] = pattern(from + i);
    return block;
}

OSStatus push(CaptureRing& ring, void* data, UInt32 size) {
    AudioBufferList list{1, {{1, size, data}}};
    return input_callback(7, nullptr, &list, nullptr, nullptr, nullptr, &ring);
}

OSStatus push(CaptureRing& ring, std::vector<std::uint8_t>& block) {
    return push(ring, block.data(), static_cast<UInt32>(block.size()));
}

// The frame size given to reset decides which block sizes count as whole frames, so it must be set
// before the first push.
std::unique_ptr<CaptureRing> make_ring(std::uint32_t frame_bytes) {
    auto ring = std::make_unique<CaptureRing>();
    ring->reset(frame_bytes);
    return ring;
}

// Starts both positions at `position` (a multiple of the frame size), as after a long run.
void advance(CaptureRing& ring, std::uint64_t position) {
    // Equal positions mean an empty ring. Setting them directly is possible only while no other
    // thread uses the ring.
    ring.write_position = position;
    ring.read_position = position;
}

TEST(InputCallback, IgnoresAbsentAndEmptyInput) {
    auto ring = make_ring(4);
    std::uint8_t bytes[8] = {};
    EXPECT_EQ(input_callback(7, nullptr, nullptr, nullptr, nullptr, nullptr, ring.get()), noErr);
    // The one entry holds 8 usable bytes, but the list announces no buffers: the count decides,
    // not the entry.
    AudioBufferList none{0, {{1, 8, bytes}}};
    EXPECT_EQ(input_callback(7, nullptr, &none, nullptr, nullptr, nullptr, ring.get()), noErr);
    EXPECT_EQ(push(*ring, bytes, 0), noErr);
    // A null pointer is harmless with size 0; with a size above 0 it sets overflow, as the
    // NullData case below shows.
    EXPECT_EQ(push(*ring, nullptr, 0), noErr);
    EXPECT_FALSE(ring->overflow);
    EXPECT_EQ(ring->write_position, 0u);
}

struct RefusedCase {
    const char* name;
    std::uint32_t frame_bytes;
    std::uint64_t unread;  // bytes already waiting
    UInt32 size;
    bool null_data;
    UInt32 buffers;
};

class InputCallbackRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(InputCallbackRefuses, DropsTheBlockWholeAndSetsOverflow) {
    const RefusedCase& c = GetParam();
    auto ring = make_ring(c.frame_bytes);
    std::vector<std::uint8_t> filler(c.unread, 0x11);
    if (c.unread > 0) {
        ASSERT_EQ(push(*ring, filler), noErr);
    }
    ASSERT_FALSE(ring->overflow);
    // The byte where the next write would land. When the ring is full that is offset 0, the oldest
    // unread byte, which a wrongly accepted block would overwrite with 0xAB.
    const std::uint8_t before = ring->data[c.unread % kCap];

    std::vector<std::uint8_t> block(c.size + 16, 0xAB);
    struct {
        AudioBufferList list;
        AudioBuffer second;
    } two{{c.buffers, {{1, c.size, c.null_data ? nullptr : block.data()}}}, {1, 4, block.data()}};
    EXPECT_EQ(input_callback(7, nullptr, &two.list, nullptr, nullptr, nullptr, ring.get()), noErr);

    EXPECT_TRUE(ring->overflow);
    EXPECT_EQ(ring->write_position, c.unread);
    EXPECT_EQ(ring->data[c.unread % kCap], before) << "nothing of a refused block is copied";
}

// In OneFrameTooMany 1048572 bytes wait, leaving 4 free. The block has two 3-byte frames, and one
// would fit, yet neither is stored. The frame sizes divide each filler and block with data evenly,
// so these cases test room and not layout.
INSTANTIATE_TEST_SUITE_P(Cases, InputCallbackRefuses,
                         testing::Values(RefusedCase{"NullData", 4, 0, 8, true, 1},
                                         RefusedCase{"LargerThanTheRing", 1, 0, kCap + 1, false, 1},
                                         RefusedCase{"OneFrameTooMany", 3, kCap - 1 - 3, 6, false, 1},
                                         RefusedCase{"OneMoreAfterExactlyFull", 8, kCap, 8, false, 1}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

struct LayoutCase {
    const char* name;
    UInt32 size;
    UInt32 buffers;
};

class InputCallbackLayout : public testing::TestWithParam<LayoutCase> {};

// Not a lack of room but a format that changed under the pass: flagged apart from
// overflow, and nothing of it or after it is stored.
TEST_P(InputCallbackLayout, ABlockOfAnotherLayoutStopsTheCopying) {
    const LayoutCase& c = GetParam();
    auto ring = make_ring(4);
    auto before = pattern_block(0, 8);
    ASSERT_EQ(push(*ring, before), noErr);

    std::vector<std::uint8_t> block(c.size + 16, 0xAB);
    // AudioBufferList declares room for one buffer only. The member after it supplies the second
    // entry, directly behind the first in memory, for the case that announces two.
    struct {
        AudioBufferList list;
        AudioBuffer second;
    } two{{c.buffers, {{1, c.size, block.data()}}}, {1, 4, block.data()}};
    EXPECT_EQ(input_callback(7, nullptr, &two.list, nullptr, nullptr, nullptr, ring.get()), noErr);
    EXPECT_TRUE(ring->layout_changed);
    EXPECT_FALSE(ring->overflow);
    EXPECT_EQ(ring->write_position, 8u);

    // Whole frames after it are in the new layout too: dropped, quietly.
    auto after = pattern_block(8, 8);
    EXPECT_EQ(push(*ring, after), noErr);
    EXPECT_EQ(ring->write_position, 8u);
    EXPECT_FALSE(ring->overflow);
    // What came before it is still there, untouched.
    std::vector<std::uint8_t> out(8);
    // The flag stops storing, not taking: the 8 bytes accepted earlier still come out as two
    // 4-byte frames.
    EXPECT_EQ(take_frames(*ring, out.data(), 4096), 2u);
    EXPECT_EQ(out, before);
}

// PartialFrame leaves 2 bytes over after one 4-byte frame. TwoBuffers has a valid size of 8, so
// the buffer count alone causes its refusal.
INSTANTIATE_TEST_SUITE_P(Cases, InputCallbackLayout,
                         testing::Values(LayoutCase{"PartialFrame", 6, 1}, LayoutCase{"TwoBuffers", 8, 2}),
                         [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(CaptureRing, AcceptsABlockThatFillsItExactlyAndRefusesTheNext) {
    auto ring = make_ring(4);
    // The two blocks add up to the capacity exactly. No byte is held in reserve, because full is a
    // distance of kCap between the positions and empty is a distance of 0.
    auto first = pattern_block(0, kCap - 4000);
    auto last = pattern_block(kCap - 4000, 4000);
    ASSERT_EQ(push(*ring, first), noErr);
    ASSERT_EQ(push(*ring, last), noErr);
    EXPECT_FALSE(ring->overflow);
    EXPECT_EQ(ring->write_position, kCap);

    std::vector<std::uint8_t> more(4, 0xEE);
    push(*ring, more);
    EXPECT_TRUE(ring->overflow);
    EXPECT_EQ(ring->write_position, kCap);

    // Everything of the full ring comes back out intact.
    std::vector<std::uint8_t> out(kCap);
    // One call yields at most 4096 frames of 4 bytes, or 16384 bytes, so emptying the ring takes
    // at least 64 calls before the one that returns 0.
    std::uint64_t taken = 0;
    while (std::uint32_t frames = take_frames(*ring, out.data() + taken, 4096)) taken += frames * 4u;
    ASSERT_EQ(taken, kCap);
    EXPECT_EQ(out, pattern_block(0, kCap));
}

TEST(CaptureRing, BlockAcrossTheEndIsStoredInTwoPiecesAndTakenBackInOrder) {
    auto ring = make_ring(3);
    const std::uint64_t start = 3 * 349525;  // 1048575: one byte before the end of data
    // Writing begins at 1048566, a multiple of 3 with 10 bytes left before the end. The fourth
    // frame is itself split, one byte at the end and two at the start.
    advance(*ring, start - 9);
    auto block = pattern_block(start - 9, 30);
    ASSERT_EQ(push(*ring, block), noErr);
    ASSERT_FALSE(ring->overflow);
    // The position is now 1048587, beyond the capacity: it is not reduced when the data wraps.
    EXPECT_EQ(ring->write_position, start + 21);
    // The first 10 bytes fill the end of data, the other 20 start again at offset 0.
    EXPECT_EQ(0, std::memcmp(ring->data + kCap - 10, block.data(), 10));
    EXPECT_EQ(0, std::memcmp(ring->data, block.data() + 10, 20));

    // Take 2 frames (before the end), then 4 (across it), then the rest.
    std::vector<std::uint8_t> out(30);
    EXPECT_EQ(take_frames(*ring, out.data(), 2), 2u);
    // After the first 6 bytes, 4 remain before the end, so these 12 bytes are gathered as 4 from
    // there and 8 from the start.
    EXPECT_EQ(take_frames(*ring, out.data() + 6, 4), 4u);
    EXPECT_EQ(take_frames(*ring, out.data() + 18, 4096), 4u);
    EXPECT_EQ(take_frames(*ring, out.data(), 4096), 0u);
    EXPECT_EQ(out, block);
    EXPECT_EQ(ring->read_position, ring->write_position);
}

TEST(CaptureRing, TakeCapsAtTheAskedFramesAndLeavesTheRest) {
    auto ring = make_ring(2);
    auto block = pattern_block(0, 2 * 10000);
    ASSERT_EQ(push(*ring, block), noErr);
    std::vector<std::uint8_t> out(2 * 4096);
    EXPECT_EQ(take_frames(*ring, out.data(), 4096), 4096u);
    EXPECT_EQ(take_frames(*ring, out.data(), 4096), 4096u);
    EXPECT_EQ(take_frames(*ring, out.data(), 4096), 1808u);
    // 10000 frames come out as 4096, 4096 and 1808. Each call writes from the start of out, so the
    // last part is compared with the input from frame 8192 on.
    EXPECT_EQ(0, std::memcmp(out.data(), block.data() + 2 * 8192, 2 * 1808));
    EXPECT_EQ(take_frames(*ring, out.data(), 4096), 0u);
}

TEST(CaptureRing, ResetEmptiesItForANewFrameSize) {
    auto ring = make_ring(4);
    auto good = pattern_block(0, 8);
    push(*ring, good);
    push(*ring, nullptr, 4);  // no data: refused
    std::vector<std::uint8_t> block(2, 1);
    push(*ring, block);  // a partial frame: another layout
    ASSERT_TRUE(ring->overflow);
    ASSERT_TRUE(ring->layout_changed);
    ring->reset(2);
    EXPECT_FALSE(ring->overflow);
    EXPECT_FALSE(ring->layout_changed);
    EXPECT_EQ(ring->write_position, 0u);
    EXPECT_EQ(ring->read_position, 0u);
    EXPECT_EQ(ring->frame_bytes, 2u);
    // The same 2-byte block that was half a frame before the reset is now one whole frame and is
    // accepted.
    EXPECT_EQ(push(*ring, block), noErr);
    EXPECT_FALSE(ring->overflow);
}

// One producer thread calling the I/O procedure with odd block sizes, the main thread
// taking frames out: every byte must come out once, in order. The producer waits for
// room instead of overrunning, so no block is refused.
TEST(CaptureRing, TwoThreadsKeepEveryByteInOrder) {
    // 3 does not divide the capacity of 1048576, so frames get split at the end of the ring. The
    // total is 9000003 bytes, more than eight rounds.
    constexpr std::uint32_t kFrame = 3;
    constexpr std::uint64_t kTotal = kFrame * 3'000'001ULL;  // several times round the ring
    auto ring = make_ring(kFrame);

    std::thread producer([&] {
        const std::uint32_t sizes[] = {kFrame * 1, kFrame * 441, kFrame * 1000, kFrame * 37, kFrame * 4099};
        std::vector<std::uint8_t> block;
        std::uint64_t sent = 0;
        for (std::size_t i = 0; sent < kTotal; ++i) {
            // All sizes and the total are multiples of the frame size, so the shortened last block
            // still holds whole frames.
            const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizes[i % 5], kTotal - sent));
            // sent equals the write position, since this thread alone pushes. The reader can only
            // free more room in the meantime, so a block that fits when the wait ends still fits
            // when pushed.
            block = pattern_block(sent, size);
            while (sent - ring->read_position.load(std::memory_order_acquire) + size > kCap) std::this_thread::yield();
            push(*ring, block);
            sent += size;
        }
    });

    std::vector<std::uint8_t> out(kFrame * 4096);
    std::uint64_t received = 0;
    std::uint64_t mismatches = 0;
    // Four request sizes against five block sizes keep shifting the pairing, so takes seldom line
    // up with blocks.
    const std::uint32_t asks[] = {4096, 7, 1000, 333};
    // Ends only when every byte has arrived, which relies on no block being refused.
    for (std::size_t i = 0; received < kTotal; ++i) {
        const std::uint32_t frames = take_frames(*ring, out.data(), asks[i % 4]);
        if (frames == 0) {
            std::this_thread::yield();
            continue;
        }
        // Differences are counted and asserted once at the end, so a single slip does not print a
        // failure for each of millions of bytes.
        for (std::uint64_t b = 0; b < std::uint64_t{frames} * kFrame; ++b)
            if (out[b] != pattern(received + b)) ++mismatches;
        received += std::uint64_t{frames} * kFrame;
    }
    // The last bytes can be taken before the producer has returned from its push; joining first
    // makes the overflow check final.
    producer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_FALSE(ring->overflow);
}

}  // namespace
}  // namespace tavrel_mac
