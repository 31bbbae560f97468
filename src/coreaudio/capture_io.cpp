#include "src/coreaudio/capture_io.h"

#include "src/coreaudio/properties.h"

namespace tavrel_mac {

OSStatus input_callback(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                        AudioBufferList*, const AudioTimeStamp*, void* client) noexcept {
    auto& ring = *static_cast<CaptureRing*>(client);
    ring.count_cycle();
    if (input == nullptr || input->mNumberBuffers == 0) return noErr;
    // The aggregate device hands over one buffer per stream, and the pass was built for
    // one stream of whole frames (the mono tap). Two buffers mean the device's streams
    // changed, a change of format a rebuild reads afresh; it is not a lack of room.
    if (input->mNumberBuffers > 1) {
        ring.mark_layout_changed();
        return noErr;
    }
    ring.push(input->mBuffers[0].mData, input->mBuffers[0].mDataByteSize);
    return noErr;
}

namespace {

std::vector<CaptureRing*>& rings() {
    // Never destroyed: a thread may write into the rings until the process ends.
    static auto* kept = new std::vector<CaptureRing*>();
    return *kept;
}

}  // namespace

const std::vector<CaptureRing*>& kept_rings() { return rings(); }

IOProcHandle::~IOProcHandle() {
    if (id_ == nullptr) return;
    const OSStatus stopped = AudioDeviceStop(device_, id_);
    const OSStatus destroyed = AudioDeviceDestroyIOProcID(device_, id_);
    if (stopped != noErr || destroyed != noErr) {
        try {
            rings().push_back(ring_.get());
        } catch (...) {
            // Not even room to remember it: it is leaked all the same.
        }
        (void)ring_.release();
    }
}

void IOProcHandle::start(AudioObjectID device, AudioDeviceIOProc proc) {
    AudioDeviceIOProcID id = nullptr;
    check(AudioDeviceCreateIOProcID(device, proc, ring_.get(), &id));
    device_ = device;
    id_ = id;
    check(AudioDeviceStart(device_, id_));
}

}  // namespace tavrel_mac
