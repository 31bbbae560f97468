/*
 * Checks that bind attaches an output queue to the device with a given UID and confirms it by
 * reading the device back. The fixture gives each test a temporary world and a fresh queue; the
 * test adds devices, then calls bind through a helper that turns a thrown error into its text,
 * empty on success. Refusals are tested at three stages: before the queue is touched, when the set
 * call fails, and when the UID read back differs.
 */
#include "src/coreaudio/bind.h"

#include <gtest/gtest.h>
#include <string>

#include "tests/support/audio_queue.h"
#include "tests/support/errors.h"
#include "tests/support/stream_formats.h"
#include "tests/support/temp_world.h"

namespace tavrel_mac {
namespace {

// A world with devices of the given UIDs and one fresh, unstarted queue on it.
class BindTest : public ::testing::Test {
protected:
    void add_device(const std::string& uid) { world::add_device("BlackHole 2ch", uid); }

    void SetUp() override {
        ASSERT_EQ(AudioQueueNewOutput(&test_support::kPlayFormat, ignore, nullptr, nullptr, nullptr, 0, &queue_),
                  noErr);
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp fails, and queue_ is still null then.
        // Disposing here, not in a destructor, ends the queue while world_ exists.
        if (queue_ != nullptr) AudioQueueDispose(queue_, true);
    }

    std::string bind_error(const std::string& uid) {
        return test_support::error_of([&] { bind(queue_, uid); });
    }

    static void ignore(void*, AudioQueueRef, AudioQueueBufferRef) {}

    test_support::TempWorld world_;
    AudioQueueRef queue_ = nullptr;
};

TEST_F(BindTest, BindsToTheNamedDevice) {
    add_device("BlackHole2ch_UID");
    // The first UID is a prefix of the second, so a match on the prefix alone could pick the wrong
    // device.
    add_device("BlackHole2ch_UID_2");
    EXPECT_EQ(bind_error("BlackHole2ch_UID_2"), "");
    EXPECT_EQ(test_support::queue_device(queue_), "BlackHole2ch_UID_2");
}

TEST_F(BindTest, UidWithoutUtf8FormIsRefusedBeforeTheQueueIsTouched) {
    add_device("BH");
    // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that is cut short here.
    EXPECT_EQ(bind_error("BH\xff"), "invalid_uid");
    EXPECT_EQ(bind_error("\xc3"), "invalid_uid");
    EXPECT_EQ(test_support::queue_device(queue_), std::nullopt);
}

TEST_F(BindTest, SetStatusIsReported) {
    add_device("BH");
    // The stand-in refuses a UID no output device carries, as a Mac does.
    EXPECT_EQ(bind_error("bh"), "CoreAudio error " + std::to_string(kAudioQueueErr_InvalidDevice));
    EXPECT_EQ(bind_error("nowhere"), "CoreAudio error " + std::to_string(kAudioQueueErr_InvalidDevice));
}

// The set call succeeds; only reading the device back shows that the binding is wrong.
TEST_F(BindTest, ReadBackMustBeTheSameUid) {
    struct Case {
        const char* name;
        std::string fault;  // what the queue reports as its device
        std::string uid;
        const char* error;
    };
    add_device("BH");
    add_device("BH-x");
    const Case cases[] = {
        {"unset", "unset", "BH", "unbound_queue"},
        {"other device", "BH-x", "BH", "queue_bound_to_wrong_device"},
        {"letter case", "bh", "BH", "queue_bound_to_wrong_device"},
        {"longer", "BH ", "BH", "queue_bound_to_wrong_device"},
        {"same", "BH", "BH", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world::set_fault("queue_device", c.fault);
        EXPECT_EQ(bind_error(c.uid), c.error);
    }
}

TEST_F(BindTest, EmbeddedZeroByteCutsTheUidAndIsRefused) {
    add_device("BH");
    // The explicit length keeps all five bytes. The set call finds "BH", but the two bytes read
    // back are not the five asked for.
    EXPECT_EQ(bind_error(std::string("BH\0-2", 5)), "queue_bound_to_wrong_device");
}

TEST_F(BindTest, UidTooLongToReadBackIsRefused) {
    // The two lengths bracket the limit: 4095 bytes still read back, one more does not, although a
    // device with that UID exists.
    const std::string fits(4095, 'u');
    const std::string too_long(4096, 'v');
    add_device(fits);
    add_device(too_long);
    EXPECT_EQ(bind_error(fits), "");
    EXPECT_EQ(bind_error(too_long), "queue_bound_to_wrong_device");
}

}  // namespace
}  // namespace tavrel_mac
