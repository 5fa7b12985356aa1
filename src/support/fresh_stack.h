// Deep recursion over trees as deep as their source: a recursive walker checks the room left
// on its stack and, when it runs low, carries on on a fresh stack.
//
//   if (!stack_room_left(low)) { run_on_fresh_stack(&step, &args); ... }
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

// Room a recursive step may use before it moves to a fresh stack.
inline constexpr size_t kMinStackRoom = 64 * 1024;

// The lowest usable address of this thread's stack, or 0 when it cannot be known.
uintptr_t stack_low();

// Whether the stack whose lowest usable address is `low` has kMinStackRoom left below `here`
// (an unknown bound counts as room).
inline bool stack_room_left(uintptr_t low, uintptr_t here) {
  return low == 0 || (here >= low && here - low >= kMinStackRoom);
}

// Runs fn(arg) on a freshly made 1 MiB stack, drawn from the memory account, and returns when it
// has finished. An exception that fn throws is thrown again here, on the caller's thread; a stack
// that the account refuses, or that cannot be mapped or started on, throws std::bad_alloc.
void run_on_fresh_stack(void (*fn)(void*), void* arg);

// Gives the fresh stacks kept for later recursions back to the system, mappings and all; the
// next deep recursion maps its stacks again.
void give_back_kept_stacks();

}  // namespace tarn
