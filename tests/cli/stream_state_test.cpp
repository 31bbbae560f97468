// What the tool leaves behind on the streams it shares with its parent: a report that
// could not be written is a failure, and standard output's file status flags are as the
// tool found them. A small shell sets the streams up as a parent would.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/events.h"
#include "tests/support/temp_world.h"

namespace {

using test_support::RunResult;
using test_support::TempWorld;

// Runs `script` with sh; "$0" is the tool.
RunResult shell(const TempWorld& world, const std::string& script) {
    return test_support::run({"/bin/sh", "-c", script, test_support::tool_path()}, world.env());
}

// A report that does not arrive whole must not end with exit status 0.
TEST(ReportOutput, FailsWhenTheReportCannotBeWritten) {
    struct Case {
        const char* name;
        const char* command;
        // How standard output is set up, around "$0 COMMAND 2>err".
        const char* script;
        const char* code;
    };
    // The reader of the pipe goes away before the report is written: the tool starts only
    // once the reader's side has closed its end.
    const char* const gone_reader =
        R"({ while [ ! -e closed ]; do sleep 0.01; done; "$0" %s 2>err; echo $? >status; } |)"
        R"( { exec 0<&-; : >closed; while [ ! -e status ]; do sleep 0.01; done; };)"
        R"( cat status; cat err)";
    const Case cases[] = {
        {"closed", "probe", R"("$0" %s >&- 2>err; echo $?; cat err)", "pipe_failed"},
        {"full", "probe", R"("$0" %s >/dev/full 2>err; echo $?; cat err)", "pipe_failed"},
        {"gone reader", "probe", gone_reader, "pipe_closed"},
        {"closed", "permission", R"("$0" %s >&- 2>err; echo $?; cat err)", "pipe_failed"},
        {"full", "permission", R"("$0" %s >/dev/full 2>err; echo $?; cat err)", "pipe_failed"},
        {"gone reader", "permission", gone_reader, "pipe_closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ", " + c.name);
        TempWorld world;
        std::string script = c.script;
        for (std::size_t at; (at = script.find("%s")) != std::string::npos;) script.replace(at, 2, c.command);
        const RunResult result = shell(world, "cd '" + world.root() + "' && " + script);
        EXPECT_EQ(result.out, "1\n" + test_support::event::line(test_support::event::error(c.code))) << result.err;
    }
}

// The tool makes standard output non-blocking for its own writes; the open file
// description is shared with the parent, so it is put back on every way out.
TEST(StdoutFlags, AreRestoredOnEveryExit) {
    struct Case {
        const char* name;
        const char* arguments;  // after "$0"
        int status;
    };
    const Case cases[] = {
        {"completed", "play --parent $$ BH-UID </dev/null", 0},
        {"failed", "play --parent $$ NO-SUCH-UID </dev/null", 1},
        {"refused arguments", "play --parent $$", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorld world;
        world.macsim({"device", "add", "BlackHole 2ch", "BH-UID"});
        // The shell's own standard output is the same description as the tool's.
        const RunResult result =
            shell(world, std::string(R"("$0" )") + c.arguments +
                             R"( 2>/dev/null; echo "status $?"; grep '^flags:' /proc/$$/fdinfo/1)");
        const std::size_t at = result.out.find("flags:");
        ASSERT_NE(at, std::string::npos) << result.out << result.err;
        EXPECT_NE(result.out.find("status " + std::to_string(c.status)), std::string::npos) << result.out;
        const long flags = std::stol(result.out.substr(at + 6), nullptr, 8);
        EXPECT_EQ(flags & 04000, 0) << "O_NONBLOCK left set: " << result.out;
    }
}

}  // namespace
