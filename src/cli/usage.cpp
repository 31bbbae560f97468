#include "src/cli/usage.h"

// Both come from the build (src/CMakeLists.txt): the version from the VERSION file at the
// top of the tree, the backend from MEETING_AUDIO_PLATFORM. Nothing is guessed at run time.
#ifndef MEETING_AUDIO_VERSION
#error "MEETING_AUDIO_VERSION must be defined by the build"
#endif
#ifndef MEETING_AUDIO_BACKEND
#error "MEETING_AUDIO_BACKEND must be defined by the build"
#endif

namespace tavrel_audio {

std::string_view version() { return MEETING_AUDIO_VERSION; }

std::string_view platform_backend() { return MEETING_AUDIO_BACKEND; }

void write_usage(std::ostream& out) {
    out << "usage: meeting-audio COMMAND [ARGUMENTS] [--app tencent|zoom|teams]\n"
           "\n"
           "  probe                              one JSON line: OS version, BlackHole outputs, default\n"
           "                                     devices, meeting apps and their running processes\n"
           "  permission [--request]             one JSON line: the audio-capture permission;\n"
           "                                     --request asks for it while it is undecided\n"
           "  play --parent PARENT UID           plays 24 kHz mono s16le frames from stdin into the\n"
           "                                     BlackHole 2ch device UID, acknowledging each on stdout\n"
           "  capture --parent PARENT PID START  streams the meeting's sound on stdout as 16 kHz mono s16le\n"
           "  watch --parent PARENT PID START    only supervises the parent and the meeting process\n"
           "  --help                             this text\n"
           "  --version                          the version and the platform backend\n"
           "\n"
           "PARENT is the PID of the process that started the tool, which must be its real parent.\n"
           "PID and START name a meeting process: its \"pid\" and \"created\" in the probe report.\n"
           "--app names the meeting application (default tencent); only capture and watch use it.\n"
           "\n"
           "Standard error carries one-line JSON events only: {\"type\":\"ready\"}, \"rebuilt\" and\n"
           "\"error\" with a code. The exit status is 0 after a command that completed and 1 after\n"
           "the error line; capture and watch run until SIGTERM (\"cancelled\") or a failure.\n"
           "docs/protocol.md in the source tree describes the whole protocol.";
}

void write_version(std::ostream& out) { out << "meeting-audio " << version() << " (" << platform_backend() << ")"; }

}  // namespace tavrel_audio
