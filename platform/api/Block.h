// Heap blocks: reference-counted callables that a framework can keep (Block_copy),
// call on a thread of its own and give back (Block_release). The layout is plain C
// so that a block crosses into a library loaded at run time.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "platform/api/MacTypes.h"

extern "C" {

struct Block_BOOL {
    std::atomic<long> references;
    void (*invoke)(Block_BOOL* block, BOOL value);
    void (*dispose)(Block_BOOL* block);
};
}

inline Block_BOOL* Block_copy(Block_BOOL* block) {
    block->references.fetch_add(1, std::memory_order_relaxed);
    return block;
}

inline void Block_release(Block_BOOL* block) {
    if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) block->dispose(block);
}

// A block of `void (^)(BOOL)` that owns `function` (and what it captures). The caller
// holds the one reference it is made with.
template <class Function>
Block_BOOL* make_block(Function function) {
    struct Holder {
        Block_BOOL header;
        Function function;
    };
    auto* holder = new Holder{{{1}, nullptr, nullptr}, std::move(function)};
    holder->header.invoke = [](Block_BOOL* block, BOOL value) {
        reinterpret_cast<Holder*>(block)->function(value);
    };
    holder->header.dispose = [](Block_BOOL* block) { delete reinterpret_cast<Holder*>(block); };
    return &holder->header;
}
