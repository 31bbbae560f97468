// The completion block of a privacy request: a block literal of the Blocks ABI whose
// captured value is the caller's std::function. It is made on the stack, as a compiler
// makes a block, and copied to the heap with the Blocks runtime before the framework
// sees it; the runtime calls the copy and dispose helpers, which copy and destroy the
// captured function.
#include <Block.h>
#include <Block_private.h>

#include <functional>
#include <utility>

#include "platform/api/TCC.h"
#include "platform/sim/blocks.h"

namespace {

using Completion = std::function<void(bool)>;

struct CompletionBlock {
    sim::BlockLayout head;
    Completion* completion;  // owned by this block
};

void invoke(CompletionBlock* block, signed char granted) { (*block->completion)(granted != 0); }

void copy(void* destination, void* source) {
    static_cast<CompletionBlock*>(destination)->completion =
        new Completion(*static_cast<CompletionBlock*>(source)->completion);
}

void dispose(void* block) { delete static_cast<CompletionBlock*>(block)->completion; }

const sim::BlockDescriptor descriptor{0, sizeof(CompletionBlock), copy, dispose};

using Request = void (*)(CFStringRef service, CFDictionaryRef options, void* completion);

}  // namespace

namespace mac {

void TCCAccessRequest(void* function, CFStringRef service, CFDictionaryRef options,
                      std::function<void(bool granted)> completion) {
    Completion local(std::move(completion));
    CompletionBlock literal{{_NSConcreteStackBlock, sim::kBlockHasCopyDispose | sim::kBlockHasCtor, 0,
                             reinterpret_cast<void*>(invoke), &descriptor},
                            &local};
    // The heap copy is the block the framework may keep; ours is released after the call.
    void* block = _Block_copy(&literal);
    reinterpret_cast<Request>(function)(service, options, block);
    _Block_release(block);
}

}  // namespace mac
