#include "src/capture/capture.h"
#include "src/cli/entry.h"
#include "src/commands/permission.h"
#include "src/commands/probe.h"
#include "src/playback/play.h"
#include "src/process/watch.h"

int main(int argc, char** argv) {
    using namespace tavrel_audio;
    return run_entry(argc, argv, {write_probe_report, write_permission_report, play_stream, watch, capture_command});
}
