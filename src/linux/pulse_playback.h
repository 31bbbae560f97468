// Playback into a named sink through libpulse, served by PulseAudio and by
// pipewire-pulse alike: 24 kHz mono s16 frames, sped up in the tool with libsonic
// (rate 1.0 to 1.25, pitch kept; at 1.0 the samples pass untouched), each frame
// reported finished once, in order, and never before its last sample has played.
//
// The played position is the server's, from the stream's timing info: the bytes the
// server has read from the stream (`read_index`) less what still sits in the sink's
// latency (`sink_usec`), plus the time since the info was taken, and never beyond
// `read_index`. libpulse's interpolated clock runs ahead of that after an underrun and
// then stands still, so it is not used.
//
// The stream never runs dry while it lives: between frames it is kept fed with a little
// silence. A PulseAudio server ends an underrun by rewinding the sink, once for every
// packet that arrives before the sink has played from the stream again, and each such
// rewind costs the stream's first samples after the underrun (a sink's block, 10 ms and
// more, per packet). So the only data that ever ends an underrun is silence: a lead-in
// when the stream starts (and again after an underrun the engine could not prevent,
// when its caller stalled), with frames held back until the server has started playing
// it. The silence after a frame also carries its last samples through a server that
// would hold back a stream's last partial cycle until more comes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tavrel_linux {

class PulsePlayback {
public:
    static constexpr std::uint32_t kRate = 24000;
    // How much later than its share of the output (its input over the rate) libsonic may
    // let a sample out: it drops or repeats whole pitch periods, the longest of which is
    // a 65 Hz voice's. A stretched frame counts as played this much later.
    static constexpr std::uint64_t kStretchSlack = kRate / 65 + 1;

    // Connects to the server (PULSE_SERVER, XDG_RUNTIME_DIR) and opens a stream to the
    // sink named `sink`. Raises "no_sound_server" when no server answers within two
    // seconds, and "blackhole_required" when there is no such sink.
    explicit PulsePlayback(const std::string& sink);
    // Stops the stream at once and disconnects.
    ~PulsePlayback();
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    // Plays `count` samples as frame `sequence` after everything enqueued before.
    // Raises "output_removed" when the stream has died with its sink, and
    // "sound_server_lost" when the server has gone.
    void enqueue(std::uint32_t sequence, const std::int16_t* samples, std::size_t count);
    // The speed of every sample enqueued from now on: 1.0 (untouched) to 1.25.
    void set_rate(double rate);
    // Frames whose last sample has played since the last call, oldest first. Also asks
    // the server for fresh timing, lets out what the time-stretcher still holds when the
    // frames are about to run out, so that no frame waits for a successor, and keeps the
    // stream fed with silence. To be called every few milliseconds while the stream
    // lives (the play loop's pass); a longer pause lets the stream run dry, which costs
    // latency (a new lead-in), not samples.
    std::vector<std::uint32_t> finished();
    // Frames enqueued and not yet reported finished.
    std::size_t pending() const { return frames_.size(); }

    // Samples put into the stream (after stretching, silence included, frames held back
    // by the lead-in included), and the played position in the same units, as of the
    // latest timing info.
    std::uint64_t written() const { return written_; }
    std::uint64_t played() const;
    // Times the server reported the stream ran dry.
    std::uint64_t underflows() const;

    // Raises "output_removed" when the sink has gone (the stream does not move to
    // another sink), "sound_server_lost" when the server has.
    void check() const;

    struct Impl;

private:
    struct Frame {
        std::uint32_t sequence;
        std::uint64_t end;  // stream position (samples written) at which it has played
    };

    void write(const std::int16_t* samples, std::size_t count);
    void send(const std::int16_t* samples, std::size_t count);
    void flush_stretcher();
    // Takes in the server's reports and acts on them (a lead-in when the stream ran dry,
    // the held frames once the server plays the lead-in); returns where it reads now.
    std::uint64_t sync();
    // Writes `count` samples of silence after everything written so far.
    void silence(std::uint64_t count);
    // Ends an underrun with silence and holds back what comes after it until the server
    // has started playing it.
    void lead_in();
    // Keeps the stream fed while no frame is, given where the server reads.
    void feed(std::uint64_t read);

    std::unique_ptr<Impl> impl_;
    std::deque<Frame> frames_;
    std::uint64_t written_ = 0;
    double rate_ = 1.0;
    // While stretching: the output the stretcher owes for everything fed to it since it
    // was last empty, and what it has given so far. Their difference is what it holds.
    double owed_ = 0;
    std::uint64_t given_ = 0;
    std::uint64_t stretch_base_ = 0;  // written_ when the stretcher was last empty
    // Until the server has started playing the lead-in, what is written waits here.
    bool gate_open_ = false;
    std::vector<std::int16_t> held_;
    std::uint64_t lead_in_at_ = 0;    // written_ where the last lead-in began
    std::uint64_t started_seen_ = 0;  // the server's start reports when it was sent
    std::uint64_t underflows_seen_ = 0;
};

}  // namespace tavrel_linux
