// One account of the memory this process holds, and the cap that what the machine can still give
// sets on it. In a memory-limited control group the kernel ends a process that passes the limit
// instead of failing its allocation: every heap block and every stack is drawn from this account
// first, and a draw that would pass the cap is refused (std::bad_alloc) where the work that asked
// for it can give it up, before the kernel is asked for anything.
//
//   {
//     const RefusableDraws refusable;   // this thread's draws may be refused from here on
//     try { work(); } catch (const std::bad_alloc&) { ... "not enough memory" ... }
//   }
//
// What is drawn:
//   - every block of the program's operator new and of the syntax library's growable arrays
//     (memory_ledger::reallocate), at what the allocator holds for it (its usable size and its
//     header). Counted per thread and settled with the account every kSettleBytes, so a draw
//     costs a thread-local add. A block freed that the allocator keeps in its heaps stays counted
//     until the heaps give it back (give_back_freed_memory); one it maps apart goes back at once.
//   - a block reserved ahead and written from its start (a token list sized for the densest
//     text) only as far as its owner writes it, in whole huge pages (draw_as_written).
//   - each fresh stack, whole, and each worker thread's base (its stack and what its allocator
//     arena takes) before the thread starts; and the block of 64 KiB that each thread leaves in
//     its arena as it ends, until the next give-back (end_thread).
//
// The cap is what the process holds now (what it has drawn, or what it has resident where that is
// less), plus what the machine can still give it, less a reserve. What the machine can still give
// is the least of: over the group and each group above it, its limit less its usage plus the file
// cache the kernel reclaims before it ends a process (all of it: dirty and under writeback too, as
// the kernel writes that back first); the memory the system has available (MemAvailable); and
// what an address-space limit leaves beside what is mapped. It is read again once an eighth of the
// room has been drawn since the last reading, at least every kReadEveryNs, and before any draw is
// refused, since other processes share the group.
//
// The reserve (reserve_for) is what the account cannot see grow after a reading; what it could
// not see before is in the group's usage already:
//   - the allocator's headers and the pages its heaps keep partly used after they give back what
//     is free in them, and the kernel's page tables (8 bytes a page): a 64th of what is held;
//   - the program's own code: the pages of the executable and its libraries that the work runs
//     through. Where the kernel first read them in this group they are its file cache, counted
//     as room above, yet the kernel cannot take them without reading them again at once: a scan
//     touches 3.5 MiB of them (the C library 1.5, the executable 0.8, the C++ library, the math
//     library and the loader 0.3 each). They are read again a page at a time (memory_ledger::start).
//   - the C library's own blocks (directory streams, stdio, the resolver), the kernel's entries
//     and inodes of the files read and written, pipe buffers, and what the calling thread has
//     drawn and not yet settled (kSettleBytes).
//   4 MiB in all. With 2 MiB, a scan of a workspace of 600 files, started where its code was not
//   yet read, was ended by the kernel in a group of 16 MiB, after a minute of reading its code
//   again and again; with 3 MiB it still read it again for seconds. With 1 MiB, the same scan
//   was ended in groups of 32 MiB even where its code had been read before.
// Every other thread's unsettled draws and the kernel's share of it are drawn with its base (a
// worker's, or a fresh stack's).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>

namespace tarn {

inline constexpr size_t kSettleBytes = size_t{64} << 10;
inline constexpr size_t kLeastReserve = size_t{4} << 20;
inline constexpr size_t reserve_for(size_t held) { return kLeastReserve + held / 64; }

// What the kernel takes for a thread besides its stack: its own stack, its task, the page tables
// of the stack.
inline constexpr size_t kThreadKernelBytes = size_t{32} << 10;
// A thread's base beside its stack: what the kernel takes for it, and what it may have drawn and
// not yet settled.
inline constexpr size_t kThreadBase = kThreadKernelBytes + kSettleBytes;

// What each worker thread takes before its first item: its stack, mapped whole and touched as deep
// as its work recurses (2 MiB), its allocator arena's own structures (256 KiB), and kThreadBase.
inline constexpr size_t kWorkerBase = (size_t{2} << 20) + (size_t{256} << 10) + kThreadBase;

// What the machine can still give this process, each figure empty where there is none.
struct MachineRoom {
  std::optional<size_t> group;          // the least over its control groups
  std::optional<size_t> available;      // the system's MemAvailable
  std::optional<size_t> address_space;  // the address-space limit less what is mapped
};

// The cap on the account: what it holds plus the least room, less reserve_for(held) (0 where that
// is more). Without any figure, no cap. What it holds is `held`, or, against the memory figures,
// `resident` where that is less (the process's anonymous memory resident): a block drawn whole
// whose pages are not touched yet is no usage of the group's yet, and the room still holds it;
// it is mapped all the same.
size_t cap_from(size_t held, std::optional<size_t> resident, const MachineRoom& room);

// The figures as they stand now, from /proc and the process's memory groups.
MachineRoom machine_room();

namespace memory_ledger {

// Sets the allocator up for the account (the blocks it maps apart go back when freed, and its
// arenas stay few under an address-space limit), has the program's own files read without
// read-ahead in a memory-limited group, and takes the first reading. Called once, before
// any thread but the first starts; harmless again.
void start();

// The account's figure: what this process holds in blocks and stacks, as settled so far.
size_t held();
// The cap as last read.
size_t cap();
// What may still be drawn: the cap, read again where it is stale, less what is held.
size_t room();

// Draws `bytes` where they fit under the cap (read again and room given back first, where they
// do not at once); false, drawing nothing, where they still do not. Never throws.
bool try_draw(size_t bytes);
// Draws `bytes`. Where this thread's draws are refusable (RefusableDraws) and they do not fit,
// draws nothing and throws std::bad_alloc; elsewhere they are counted whatever the cap.
void draw(size_t bytes);
// Gives back what was drawn. `kept_by_heap`: a block freed into the allocator's heaps, which
// keep it (counted) until they give back what is free in them.
void give_back(size_t bytes, bool kept_by_heap = false);

// Has the allocator's heaps give back the memory freed in them, and whatever else holds memory
// for later use (kept stacks, see on_short), and counts it as given back.
void give_back_freed_memory();
// Whether a limit on the address space holds: a mapping then counts against it whether its pages
// are there or not, so a holder keeps no mapping whose pages it gave back.
bool address_space_limited();
// Adds a holder of memory kept for later use, called (with no lock held) before a draw is
// refused; at most a few, registered once.
void on_short(void (*give_back)());

// Settles this thread's draws with the account: for a thread about to wait for another.
void settle_thread();
// Settles this thread's draws, for a thread about to end, and leaves what the next give-back
// needs to give back the free memory at the top of the thread's allocator arena.
void end_thread();

// realloc and free for blocks the program allocates through the C allocator, drawn as operator
// new's are. reallocate(nullptr, n) allocates; returns nullptr where the allocator has no block
// (the draw is then undone); throws std::bad_alloc where a refusable draw does not fit.
void* reallocate(void* block, size_t bytes);
void release(void* block);

}  // namespace memory_ledger

// While it lasts, this thread's draws that do not fit under the cap throw std::bad_alloc, and so
// do those of the fresh stacks its deep recursions move to. Outside such a scope they are counted
// but never refused: work that cannot give up a block (the records, the pipeline's own
// bookkeeping) is what the reserve is for.
class RefusableDraws {
 public:
  RefusableDraws();
  ~RefusableDraws();
  RefusableDraws(const RefusableDraws&) = delete;
  RefusableDraws& operator=(const RefusableDraws&) = delete;

 private:
  bool before_;
};

// Whether this thread's draws are refusable now, and setting it (for a thread that carries on the
// work of another, as a fresh stack's does).
bool draws_refusable();
void set_draws_refusable(bool refusable);

// For a large block about to be reserved whose pages are written from its start, and only as far
// as its owner writes: while this lasts, the next block of kSettleBytes or more that this thread
// allocates is not drawn at once. Its owner then draws it as it writes (written), and freeing it
// gives back what was drawn.
class DrawAsWritten {
 public:
  DrawAsWritten();
  ~DrawAsWritten();
  DrawAsWritten(const DrawAsWritten&) = delete;
  DrawAsWritten& operator=(const DrawAsWritten&) = delete;
};

// Draws the block (see DrawAsWritten) up to its first `bytes`, rounded up to whole huge pages;
// refusable as draw() is. Nothing for a block that is not drawn as written.
void written(const void* block, size_t bytes);

// Makes room in `list` (a vector or a string) for `more` items beyond what it holds. Where there
// is none, it grows by a quarter of what it holds rather than by doubling: each block is drawn
// whole, and a doubled one would count up to twice what the list fills.
template <typename List>
void room_for(List& list, size_t more = 1, size_t least = 256) {
  if (list.capacity() - list.size() < more) list.reserve(list.size() + list.size() / 4 + std::max(more, least));
}

// How many items of a run may start at once: their estimated peaks together against the room.
// Only the pace: what keeps a run within its cap is the account, whatever the estimates say.
//
//   RunPace pace;
//   run_ordered_pipeline(n, PipelineLimits{workers, 0, pace.now(0), [&](size_t e) { return pace.now(e); }}, ...);
class RunPace {
 public:
  RunPace();  // what the account holds now is the run's base
  // The room for the estimates of the items in flight, which total `in_flight` (see pace_from).
  size_t now(size_t in_flight) const;
  // Counts `bytes` that a recorded item leaves held for good (an analysis the server stores): no
  // longer room its items in flight give back.
  void keep(size_t bytes);

 private:
  size_t base_;
  std::atomic<size_t> kept_{0};
};

// The room for the items in flight: the account's room now, plus what the run holds beyond its
// base (`grown`, less what it keeps for good), which its items in flight give back, but no more
// than their estimates (`in_flight`): the rest is memory freed and not yet given back, or held
// for good.
size_t pace_from(size_t room, long long grown, size_t in_flight);

}  // namespace tarn
