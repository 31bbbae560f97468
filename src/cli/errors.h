// Every error code the tool can end with, in one list. A failure is a
// std::runtime_error whose message is one of these (or the "CoreAudio error N" form),
// raised with `fail`; the entry turns it into the error line. docs/protocol.md lists
// each code with what the parent app should do about it, and a test keeps the two lists
// in step.
#pragma once

#include <string_view>

namespace tavrel_audio {

namespace code {

// The command line.
inline constexpr char invalid_arguments[] = "invalid_arguments";
inline constexpr char unsupported_application[] = "unsupported_application";
inline constexpr char invalid_argument[] = "invalid_argument";
inline constexpr char invalid_parent[] = "invalid_parent";
inline constexpr char invalid_process[] = "invalid_process";
// Supervision.
inline constexpr char process_changed[] = "process_changed";
inline constexpr char parent_changed[] = "parent_changed";
inline constexpr char cancelled[] = "cancelled";
// Standard output.
inline constexpr char pipe_closed[] = "pipe_closed";
inline constexpr char pipe_backlog[] = "pipe_backlog";
inline constexpr char pipe_failed[] = "pipe_failed";
// Devices and inventories.
inline constexpr char invalid_device_inventory[] = "invalid_device_inventory";
inline constexpr char missing_device_string[] = "missing_device_string";
inline constexpr char invalid_device_string[] = "invalid_device_string";
inline constexpr char invalid_process_inventory[] = "invalid_process_inventory";
// Playback.
inline constexpr char blackhole_required[] = "blackhole_required";
inline constexpr char invalid_uid[] = "invalid_uid";
inline constexpr char unbound_queue[] = "unbound_queue";
inline constexpr char queue_bound_to_wrong_device[] = "queue_bound_to_wrong_device";
inline constexpr char input_failed[] = "input_failed";
inline constexpr char invalid_playback_rate[] = "invalid_playback_rate";
inline constexpr char invalid_pcm_frame[] = "invalid_pcm_frame";
inline constexpr char output_backlog_or_sequence[] = "output_backlog_or_sequence";
inline constexpr char truncated_frame[] = "truncated_frame";
inline constexpr char output_removed[] = "output_removed";
inline constexpr char output_changed[] = "output_changed";
inline constexpr char output_clock_changed[] = "output_clock_changed";
inline constexpr char output_stalled[] = "output_stalled";
// Capture.
inline constexpr char macos_unsupported[] = "macos_unsupported";
inline constexpr char permission_required[] = "permission_required";
inline constexpr char no_meeting_audio[] = "no_meeting_audio";
inline constexpr char meeting_audio_changed[] = "meeting_audio_changed";
inline constexpr char unsupported_tap_format[] = "unsupported_tap_format";
inline constexpr char converter_unavailable[] = "converter_unavailable";
inline constexpr char conversion_failed[] = "conversion_failed";
inline constexpr char capture_backlog[] = "capture_backlog";
// The sound server (Linux).
inline constexpr char no_sound_server[] = "no_sound_server";
inline constexpr char sound_server_lost[] = "sound_server_lost";
// What a rebuilt line names: the change that made capture rebuild its tap.
inline constexpr char format_changed[] = "format_changed";
inline constexpr char processes_changed[] = "processes_changed";
inline constexpr char capture_stalled[] = "capture_stalled";

// The start of the message of a failed Core Audio or Audio Toolbox call; the status
// follows in signed decimal.
inline constexpr char core_audio_prefix[] = "CoreAudio error ";

}  // namespace code

// Every code an error line can carry (the "CoreAudio error N" form aside).
inline constexpr std::string_view error_codes[] = {
    code::invalid_arguments,
    code::unsupported_application,
    code::invalid_argument,
    code::invalid_parent,
    code::invalid_process,
    code::process_changed,
    code::parent_changed,
    code::cancelled,
    code::pipe_closed,
    code::pipe_backlog,
    code::pipe_failed,
    code::invalid_device_inventory,
    code::missing_device_string,
    code::invalid_device_string,
    code::invalid_process_inventory,
    code::blackhole_required,
    code::invalid_uid,
    code::unbound_queue,
    code::queue_bound_to_wrong_device,
    code::input_failed,
    code::invalid_playback_rate,
    code::invalid_pcm_frame,
    code::output_backlog_or_sequence,
    code::truncated_frame,
    code::output_removed,
    code::output_changed,
    code::output_clock_changed,
    code::output_stalled,
    code::macos_unsupported,
    code::permission_required,
    code::no_meeting_audio,
    code::meeting_audio_changed,
    code::unsupported_tap_format,
    code::converter_unavailable,
    code::conversion_failed,
    code::capture_backlog,
    code::no_sound_server,
    code::sound_server_lost,
};

// Every code a rebuilt line can carry.
inline constexpr std::string_view rebuild_codes[] = {code::format_changed, code::processes_changed,
                                                     code::capture_stalled};

// Raises the failure `code` (one of the list above).
[[noreturn]] void fail(const char* code);

}  // namespace tavrel_audio
