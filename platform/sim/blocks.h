// Stand-in internals: the Blocks ABI as a framework sees a block it is handed. Blocks
// are made and called here as a compiler and a framework would lay them out, and
// copied and released through the Blocks runtime (libBlocksRuntime), so that the
// stand-in privacy framework handles its completion exactly as a real one would.
#pragma once

#include <Block.h>

namespace sim {

// The fixed head of every block literal.
struct BlockDescriptor {
    unsigned long reserved;
    unsigned long size;
    void (*copy)(void* destination, void* source);  // present with kBlockHasCopyDispose
    void (*dispose)(void* block);
};

struct BlockLayout {
    void* isa;
    int flags;
    int reserved;
    void* invoke;  // the block's function; its first argument is the block itself
    const BlockDescriptor* descriptor;
};

inline constexpr int kBlockHasCopyDispose = 1 << 25;
inline constexpr int kBlockHasCtor = 1 << 26;  // the helpers run C++ code

// Calls a block of type void (^)(BOOL).
inline void call_bool_block(void* block, bool value) {
    auto* layout = static_cast<BlockLayout*>(block);
    reinterpret_cast<void (*)(void*, signed char)>(layout->invoke)(block, value ? 1 : 0);
}

}  // namespace sim
