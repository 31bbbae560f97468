#include "src/cli/stdout_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/errors.h"
#include "tests/support/pipes.h"
#include "tests/unit/cli/stdout_writer_fixture.h"

namespace tavrel_audio {
namespace {

using namespace std::chrono_literals;
using test_support::Pipe;

std::string error_of(const void* data, std::size_t size, const Lifetime& lifetime, int fd) {
    return test_support::error_of([&] { write_all(data, size, lifetime, fd); });
}

TEST(WriteAll, EmptyBlockReturnsWithoutCheckOrCall) {
    // A lifetime that fails its check and a descriptor that fails every call: neither
    // is touched for 0 bytes.
    Lifetime replaced = writer_test::own_lifetime();
    replaced.parent.start_time += 1;
    EXPECT_EQ(error_of("x", 0, replaced, -1), "");
    EXPECT_EQ(error_of("x", 1, replaced, -1), "parent_changed");
}

TEST(WriteAll, SlowReaderGetsTheWholeBlockInOrder) {
    Pipe pipe(4096);
    std::vector<std::uint8_t> block(96 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::uint8_t chunk[1500];
        while (received.size() < block.size()) {
            std::this_thread::sleep_for(1ms);
            const ssize_t got = ::read(pipe.read_end(), chunk, sizeof(chunk));
            if (got <= 0) break;
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    const std::string error = error_of(block.data(), block.size(), writer_test::own_lifetime(), pipe.write_end());
    reader.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(received == block) << "received " << received.size() << " of " << block.size() << " bytes";
}

TEST(WriteAll, ClosedReaderIsAPipeErrorNotADeath) {
    writer_test::IgnoreSigpipe ignore;
    for (const std::size_t size : {std::size_t{8}, std::size_t{256 * 1024}}) {
        SCOPED_TRACE(size);
        Pipe pipe;
        pipe.close_read();
        const std::vector<std::uint8_t> block(size, 0x55);
        const std::string error = error_of(block.data(), block.size(), writer_test::own_lifetime(), pipe.write_end());
        EXPECT_TRUE(error == "pipe_closed" || error == "pipe_failed") << error;
    }
}

TEST(WriteAll, SigtermWhileBlockedCancels) {
    writer_test::InterruptHandler handler(SIGTERM);
    Pipe pipe;
    pipe.fill();
    const pthread_t writer = ::pthread_self();
    std::thread signaller([writer] {
        std::this_thread::sleep_for(100ms);
        ::pthread_kill(writer, SIGTERM);
    });
    const std::uint64_t record = 0;
    const std::string error = error_of(&record, sizeof(record), writer_test::own_lifetime(), pipe.write_end());
    signaller.join();
    // Cancelled at the pass after the signal: the budget check would otherwise have
    // ended the call with "pipe_backlog".
    EXPECT_EQ(error, "cancelled");
}

}  // namespace
}  // namespace tavrel_audio
