#include "support/memory_ledger.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "support/machine.h"

namespace tarn {
namespace {

// The allocator's header beside each block, and its alignment.
constexpr size_t kHeader = sizeof(size_t);
constexpr size_t kAlign = 16;
constexpr size_t kLeastChunk = 32;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;
// Blocks at least this large are mapped apart by the allocator and go back when freed (see
// start()); under an address-space limit, from kMapApartUnderLimit on.
constexpr size_t kMapApart = size_t{1} << 20;
constexpr size_t kMapApartUnderLimit = size_t{32} << 10;
// The heaps give back what is freed in them once this much is held free.
constexpr size_t kGiveBackAfter = size_t{32} << 20;
// Each heap gives back its top on a free once the top passes this, keeping kTopPad of it.
constexpr int kTrimThreshold = 2 << 20;
constexpr int kTopPad = 128 << 10;
// The cap is read again at least this often while draws are settled.
constexpr long long kReadEveryNs = 100'000'000;

// What one thread has drawn and not yet settled with the account. Plain data, so that a
// thread-local access costs no initialisation check.
struct ThreadAccount {
  long long held = 0;        // change in what this thread holds: blocks, stacks, and heaps' free
  long long free_held = 0;   // the part of it that the heaps hold free
  size_t free_local = 0;     // freed in this thread's heap, for its own next blocks
  unsigned epoch = 0;        // the heaps' give-back this thread's free_local dates from
  bool refusable = false;
  bool busy = false;         // inside the account's own work: draws are counted, nothing else
  bool next_as_written = false;
};
thread_local ThreadAccount self;

std::atomic<bool> started{false};
// Blocks from this size on are mapped apart (see start()), never taken from what a heap holds free.
std::atomic<size_t> map_apart_from{kMapApart};
std::atomic<long long> live_total{0};
std::atomic<long long> free_held_total{0};
std::atomic<unsigned> give_back_epoch{0};
std::atomic<size_t> cap_now{SIZE_MAX};
std::atomic<size_t> held_at_reading{0};
std::atomic<size_t> room_at_reading{SIZE_MAX};
std::atomic<long long> reading_time{0};
std::atomic<bool> giving_back{false};
std::mutex reading_mutex;  // one reading, give-back or refusal at a time

std::atomic<void (*)()> holders[4];

// Blocks drawn as they are written: few at a time (a token list per file in flight).
struct AsWritten {
  const void* block = nullptr;
  size_t size = 0;  // what the allocator holds for it
  size_t drawn = 0;
};
std::mutex as_written_mutex;
std::array<AsWritten, 64> as_written;
std::atomic<int> as_written_count{0};

long long now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

size_t saturating_minus(size_t a, size_t b) { return a > b ? a - b : 0; }

size_t held_total() {
  const long long held = live_total.load(std::memory_order_relaxed) + free_held_total.load(std::memory_order_relaxed);
  return held > 0 ? static_cast<size_t>(held) : 0;
}

// What the allocator takes for a request of `bytes`, before it is made.
size_t chunk_for(size_t bytes) { return std::max(kLeastChunk, (bytes + kHeader + kAlign - 1) & ~(kAlign - 1)); }

// Whether the C library's allocator is the one that runs: a sanitizer brings its own, whose
// blocks have no such header.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_OTHER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARN_OTHER_ALLOCATOR 1
#endif
#endif
#ifdef TARN_OTHER_ALLOCATOR
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// What the allocator holds for a block it gave, and whether it mapped the block apart (it goes
// back when freed). With the C library's allocator the header beside the block tells both; under
// a sanitizer's, the usable size does.
struct BlockHeld {
  size_t chunk;
  bool apart;
};
BlockHeld held_for(void* block) {
  if (kOwnAllocator) {
    const size_t header = *reinterpret_cast<const size_t*>(reinterpret_cast<uintptr_t>(block) - kHeader);
    return {header & ~size_t{7}, (header & 2) != 0};
  }
  const size_t chunk = ::malloc_usable_size(block) + kHeader;
  return {chunk, chunk >= kMapApart};
}

// Takes this thread's free_local again where the heaps gave everything back since.
void refresh_epoch() {
  const unsigned epoch = give_back_epoch.load(std::memory_order_relaxed);
  if (self.epoch != epoch) {
    self.epoch = epoch;
    self.free_local = 0;
    self.held -= self.free_held;
    self.free_held = 0;
  }
}

void settle() {
  if (const long long live = self.held - self.free_held; live != 0) {
    live_total.fetch_add(live, std::memory_order_relaxed);
  }
  if (self.free_held != 0) free_held_total.fetch_add(self.free_held, std::memory_order_relaxed);
  self.held = 0;
  self.free_held = 0;
}

// Whether an unsettled change has reached kSettleBytes either way: one add and one comparison.
inline bool due(long long unsettled) {
  return static_cast<unsigned long long>(unsettled + static_cast<long long>(kSettleBytes)) >= 2 * kSettleBytes;
}

bool settle_due() { return due(self.held) || due(self.free_held); }

// Reads the machine's room and sets the cap from it; a reading that fails leaves the cap as it
// was. With reading_mutex held.
void read_cap() {
  const bool was_busy = self.busy;
  self.busy = true;
  MachineRoom room;
  try {
    room = machine_room();
  } catch (...) {
    self.busy = was_busy;
    return;
  }
  const size_t held = held_total();
  const size_t cap = cap_from(held, resident_anonymous(), room);
  held_at_reading.store(held, std::memory_order_relaxed);
  room_at_reading.store(saturating_minus(cap, held), std::memory_order_relaxed);
  cap_now.store(cap, std::memory_order_relaxed);
  reading_time.store(now_ns(), std::memory_order_relaxed);
  self.busy = was_busy;
}

bool cap_stale() {
  if (!started.load(std::memory_order_relaxed)) return false;
  const size_t drawn = saturating_minus(held_total(), held_at_reading.load(std::memory_order_relaxed));
  return drawn > room_at_reading.load(std::memory_order_relaxed) / 8 ||
         now_ns() - reading_time.load(std::memory_order_relaxed) >= kReadEveryNs;
}

void read_cap_if_stale() {
  if (!cap_stale()) return;
  std::unique_lock<std::mutex> lock(reading_mutex, std::try_to_lock);
  if (lock.owns_lock() && cap_stale()) read_cap();
}

bool under_cap(size_t more) {
  const size_t cap = cap_now.load(std::memory_order_relaxed);
  return cap == SIZE_MAX || held_total() + more <= cap;
}

void free_top_trim_blocks();

// Has the heaps and the holders give back what they keep free. With reading_mutex held.
void give_back_locked() {
  const bool was_busy = self.busy;
  self.busy = true;
  ::malloc_trim(0);
  free_top_trim_blocks();
  free_held_total.store(0, std::memory_order_relaxed);
  give_back_epoch.fetch_add(1, std::memory_order_relaxed);
  refresh_epoch();
  for (auto& holder : holders) {
    if (void (*give_back)() = holder.load(std::memory_order_relaxed)) give_back();
  }
  // What is held fell, but under an address-space limit what is mapped may not have (a heap's
  // pages given back keep their addresses): the next draw reads the room again.
  reading_time.store(0, std::memory_order_relaxed);
  self.busy = was_busy;
}

// Has the heaps and the holders give back what they keep, and reads the cap again.
void give_back_and_read() {
  std::lock_guard<std::mutex> lock(reading_mutex);
  give_back_locked();
  read_cap();
}

// Whether `more`, not yet settled, fits under the cap: read again, and then with what is held free
// given back, before the answer is no. Settles this thread's other draws first.
bool fits_after_all(size_t more) {
  settle();
  if (under_cap(more) && !cap_stale()) return true;
  std::lock_guard<std::mutex> lock(reading_mutex);
  read_cap();
  if (under_cap(more)) return true;
  give_back_locked();
  read_cap();
  return under_cap(more);
}

// Settles this thread's draws, giving back the heaps' free memory where much is held, and reads
// the cap again where it is stale: on a draw only, since what frees a block must not fail.
[[gnu::noinline]] void settle_now(bool drawing) {
  settle();
  if (!started.load(std::memory_order_relaxed)) return;
  if (static_cast<size_t>(std::max(0LL, free_held_total.load(std::memory_order_relaxed))) >= kGiveBackAfter &&
      !giving_back.exchange(true)) {
    {
      std::lock_guard<std::mutex> lock(reading_mutex);
      give_back_locked();
    }
    giving_back.store(false);
  }
  if (drawing) read_cap_if_stale();
}

// settle_now where this thread's draws are due to be settled: the hot path of every block.
inline void settle_if_due(bool drawing) {
  if (settle_due() && !self.busy) settle_now(drawing);
}

// Draws `fresh` bytes beside `reused` ones taken from what this thread freed (already counted),
// weighed against the cap first: settled at once, or refused with std::bad_alloc, drawing nothing.
[[gnu::noinline]] void draw_weighed(size_t fresh, size_t reused) {
  settle();
  if (!(under_cap(fresh) && !cap_stale()) && !fits_after_all(fresh)) {
    self.free_local += reused;
    self.free_held += static_cast<long long>(reused);
    throw std::bad_alloc();
  }
  self.held += static_cast<long long>(fresh);
  settle();
}

// Draws `bytes` for a block or a stack. `from_heap`: a block the heaps may give from what this
// thread freed. Throws std::bad_alloc, drawing nothing, where this thread's draws are refusable
// and it does not fit.
[[gnu::noinline]] void draw_bytes(size_t bytes, bool from_heap) {
  size_t reused = 0;
  if (from_heap) {
    refresh_epoch();
    reused = std::min(self.free_local, bytes);
    self.free_local -= reused;
    self.free_held -= static_cast<long long>(reused);
  }
  const size_t fresh = bytes - reused;
  if (self.refusable && !self.busy && fresh > 0 &&
      (fresh >= kSettleBytes || due(self.held + static_cast<long long>(fresh))) &&
      started.load(std::memory_order_relaxed)) {
    draw_weighed(fresh, reused);
    return;
  }
  self.held += static_cast<long long>(fresh);
  if (!self.busy) settle_if_due(true);
}

// Gives back `bytes` drawn for a block or a stack. `to_heap`: a block freed into the heaps, which
// keep it for this thread's next blocks until they give back what is free in them.
[[gnu::noinline]] void give_back_bytes(size_t bytes, bool to_heap) {
  if (to_heap) {
    refresh_epoch();
    self.free_local += bytes;
    self.free_held += static_cast<long long>(bytes);
  } else {
    self.held -= static_cast<long long>(bytes);
  }
  settle_if_due(false);
}

// The hot paths of a small block, drawn and given back in this thread's account alone: false,
// changing nothing, where the change is due to be settled (or weighed) or the heaps gave back
// since this thread last looked, which draw_bytes and give_back_bytes then take.
inline bool draw_small(size_t chunk) {
  ThreadAccount& a = self;
  const size_t reused = std::min(a.free_local, chunk);
  const long long held = a.held + static_cast<long long>(chunk - reused);
  const long long free_held = a.free_held - static_cast<long long>(reused);
  if (due(held) || due(free_held) || a.epoch != give_back_epoch.load(std::memory_order_relaxed)) [[unlikely]] {
    return false;
  }
  a.held = held;
  a.free_held = free_held;
  a.free_local -= reused;
  return true;
}

inline bool give_back_small(size_t chunk) {
  ThreadAccount& a = self;
  const long long free_held = a.free_held + static_cast<long long>(chunk);
  if (due(free_held) || a.epoch != give_back_epoch.load(std::memory_order_relaxed)) [[unlikely]] return false;
  a.free_held = free_held;
  a.free_local += chunk;
  return true;
}

// The block drawn as written whose drawing is `block`'s, taken out of the list; 0 where `block`
// is not one.
bool take_as_written(const void* block, size_t& drawn) {
  if (as_written_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(as_written_mutex);
  for (AsWritten& entry : as_written) {
    if (entry.block == block) {
      drawn = entry.drawn;
      entry = AsWritten{};
      as_written_count.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// Registers a block drawn as written; false where the list is full (it is then drawn whole).
bool add_as_written(void* block, size_t size) {
  std::lock_guard<std::mutex> lock(as_written_mutex);
  for (AsWritten& entry : as_written) {
    if (entry.block == nullptr) {
      entry = AsWritten{block, size, 0};
      as_written_count.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

// Runs `attempt`, a call of the C allocator, and where it has no block (an address-space limit, a
// system out of memory), once more after the heaps and the holders have given back what they keep.
template <typename Attempt>
void* after_all(Attempt attempt) {
  if (void* block = attempt()) return block;
  if (self.busy || !started.load(std::memory_order_relaxed)) return nullptr;
  give_back_and_read();
  return attempt();
}

// A block of `bytes` from the C allocator, drawn first: any block, on the way that does not take a
// small block as it comes (see operator new).
[[gnu::noinline]] void* allocate(size_t bytes) {
  const size_t want = chunk_for(bytes);
  const bool as_written_next = self.next_as_written && bytes >= kSettleBytes;
  if (!as_written_next) draw_bytes(want, want < map_apart_from.load(std::memory_order_relaxed));
  void* block = after_all([&] { return std::malloc(bytes == 0 ? 1 : bytes); });
  if (block == nullptr) {
    if (!as_written_next) give_back_bytes(want, false);
    return nullptr;
  }
  const size_t chunk = held_for(block).chunk;
  if (as_written_next) {
    self.next_as_written = false;
    if (!add_as_written(block, chunk)) {
      try {
        draw_bytes(chunk, false);
      } catch (const std::bad_alloc&) {
        std::free(block);
        throw;
      }
    }
  } else {
    self.held += static_cast<long long>(chunk) - static_cast<long long>(want);
  }
  return block;
}

// Draws a small block the allocator has just given, where draw_small did not: the block is freed
// where the draw is refused.
[[gnu::noinline]] void* draw_given(void* block) {
  try {
    draw_bytes(held_for(block).chunk, true);
  } catch (const std::bad_alloc&) {
    std::free(block);
    throw;
  }
  return block;
}

// A block of `bytes` for operator new. Small blocks, nearly all, are taken first and drawn after:
// what the allocator holds for one is then read from its header rather than worked out, and the
// draw is refused, and the block freed, only where it is due to be weighed anyway.
inline void* allocate_for_new(size_t bytes) {
  if (bytes < kSettleBytes) [[likely]] {
    if (void* block = std::malloc(bytes)) [[likely]] {
      if (draw_small(held_for(block).chunk)) [[likely]] return block;
      return draw_given(block);
    }
  }
  return allocate(bytes);
}

// Whether a block the allocator holds `held` for may have been drawn as written: only blocks of
// kSettleBytes or more are, from the heaps as well as mapped apart.
inline bool may_be_as_written(const BlockHeld& held) { return held.apart || held.chunk >= kSettleBytes; }

// Frees a block that may have been drawn as written, which gives back what was drawn of it.
[[gnu::noinline]] void free_large(void* block, BlockHeld held) {
  size_t drawn = held.chunk;
  take_as_written(block, drawn);
  std::free(block);
  give_back_bytes(drawn, !held.apart);
}

// Gives back what `block` was drawn at, and frees it.
inline void free_block(void* block) {
  if (block == nullptr) return;
  const BlockHeld held = held_for(block);
  if (may_be_as_written(held)) [[unlikely]] return free_large(block, held);
  if (give_back_small(held.chunk)) [[likely]] return std::free(block);
  std::free(block);
  give_back_bytes(held.chunk, true);
}

// The C library's trim gives back what is free inside every arena, but the top of the first arena
// only: another arena gives back its top when a block of 64 KiB or more is freed in it, and then
// only where the top has passed kTrimThreshold. An arena whose threads have ended sees no such
// free, and its top, which the trim itself grows as it gathers the small blocks freed last, would
// stay resident: up to kTrimThreshold for each arena even then, a few megabytes that one thread's
// run does not hold. So each thread that ends leaves such a block in its arena, one for each of
// the arena's heaps (aligned to kHeapSpan, which tells them apart), and the give-back frees them
// once the trim has gathered, with the threshold and the pad at nothing meanwhile.
constexpr size_t kTopTrimBlock = size_t{64} << 10;
constexpr size_t kHeapSpan = size_t{64} << 20;
constexpr size_t kNotFirstArena = 4;  // the bit of a block's header that tells its arena is not the first
std::mutex top_trim_mutex;
std::array<void*, 64> top_trim_blocks{};

// Frees a block kept for its arena's top. It was never drawn as written: with reading_mutex held,
// as the give-back holds it, the list of those must not be taken.
void free_top_trim_block(void* block) {
  const BlockHeld held = held_for(block);
  std::free(block);
  give_back_bytes(held.chunk, !held.apart);
}

void leave_top_trim_block() {
  if (!kOwnAllocator || !started.load(std::memory_order_relaxed) ||
      kTopTrimBlock >= map_apart_from.load(std::memory_order_relaxed)) {
    return;
  }
  const bool refusable = std::exchange(self.refusable, false);
  const bool as_written = std::exchange(self.next_as_written, false);
  void* block = allocate(kTopTrimBlock);
  self.refusable = refusable;
  self.next_as_written = as_written;
  if (block == nullptr) return;
  const size_t header = *reinterpret_cast<const size_t*>(reinterpret_cast<uintptr_t>(block) - kHeader);
  const auto heap = [](const void* b) { return reinterpret_cast<uintptr_t>(b) & ~(kHeapSpan - 1); };
  if ((header & kNotFirstArena) != 0) {
    std::lock_guard<std::mutex> lock(top_trim_mutex);
    void** free_slot = nullptr;
    bool heap_has_one = false;
    for (void*& kept : top_trim_blocks) {
      if (kept == nullptr && free_slot == nullptr) free_slot = &kept;
      heap_has_one = heap_has_one || (kept != nullptr && heap(kept) == heap(block));
    }
    if (!heap_has_one && free_slot != nullptr) {
      *free_slot = block;
      return;
    }
  }
  free_top_trim_block(block);
}

void free_top_trim_blocks() {
  std::lock_guard<std::mutex> lock(top_trim_mutex);
  if (std::none_of(top_trim_blocks.begin(), top_trim_blocks.end(), [](void* kept) { return kept != nullptr; })) {
    return;
  }
  ::mallopt(M_TRIM_THRESHOLD, 0);
  ::mallopt(M_TOP_PAD, 0);
  for (void*& kept : top_trim_blocks) {
    if (kept != nullptr) free_top_trim_block(kept);
    kept = nullptr;
  }
  ::mallopt(M_TOP_PAD, kTopPad);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace

size_t cap_from(size_t held, std::optional<size_t> resident, const MachineRoom& room) {
  std::optional<size_t> cap;
  auto keep_least = [&cap](size_t figure) { cap = cap ? std::min(*cap, figure) : figure; };
  // Memory: what is resident of what is drawn, and the room.
  const size_t holds = resident ? std::min(held, *resident) : held;
  for (const std::optional<size_t>& figure : {room.group, room.available}) {
    if (figure) keep_least(holds + *figure);
  }
  // Address space: all that is drawn is mapped, touched or not.
  if (room.address_space) keep_least(held + *room.address_space);
  return cap ? saturating_minus(*cap, reserve_for(held)) : SIZE_MAX;
}

MachineRoom machine_room() {
  const MemoryLeft left = memory_left();
  return MachineRoom{left.group, left.available, left.address_space};
}

namespace memory_ledger {

void start() {
  if (started.load()) return;
  // Blocks of a megabyte and more mapped apart and returned when freed, and each heap giving back
  // its top beyond 2 MiB. Under an address-space limit, one arena for all threads (each would
  // reserve 64 MiB of address space), and blocks mapped apart from 32 KiB on: a heap gives back
  // address space only from its top, so what many threads' blocks raise it to stays mapped while
  // a few blocks live above, and the one heap is kept to small blocks.
  if (address_space_limit()) {
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapApartUnderLimit));
    map_apart_from.store(kMapApartUnderLimit);
  } else {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapApart));
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    ::mallopt(M_TOP_PAD, kTopPad);
  }
  // In a memory-limited group, the program's code that the kernel drops is read again a page at a
  // time, which the reserve holds, rather than with a read-ahead of up to megabytes.
  if (machine_room().group) read_own_code_a_page_at_a_time();
  started.store(true);
  std::lock_guard<std::mutex> lock(reading_mutex);
  settle();
  read_cap();
  // Once the process exits, what a reading reads with (the folders of its groups) goes: the cap
  // stays as last read. Registered after the first reading, this runs before those go.
  std::atexit([] { started.store(false); });
}

size_t held() {
  settle();
  return held_total();
}

size_t cap() { return cap_now.load(std::memory_order_relaxed); }

bool address_space_limited() { return map_apart_from.load(std::memory_order_relaxed) == kMapApartUnderLimit; }

size_t room() {
  settle();
  read_cap_if_stale();
  return saturating_minus(cap(), held_total());
}

bool try_draw(size_t bytes) {
  settle();
  if (started.load() && !(under_cap(bytes) && !cap_stale()) && !fits_after_all(bytes)) return false;
  self.held += static_cast<long long>(bytes);
  settle();
  return true;
}

void draw(size_t bytes) { draw_bytes(bytes, false); }
void give_back(size_t bytes, bool kept_by_heap) { give_back_bytes(bytes, kept_by_heap); }

void give_back_freed_memory() {
  settle();
  std::lock_guard<std::mutex> lock(reading_mutex);
  give_back_locked();
}

void on_short(void (*give_back)()) {
  for (auto& holder : holders) {
    void (*expected)() = nullptr;
    if (holder.load() == give_back || holder.compare_exchange_strong(expected, give_back)) return;
  }
}

void settle_thread() { settle(); }

void end_thread() {
  leave_top_trim_block();
  settle();
}

void* reallocate(void* block, size_t bytes) {
  if (block == nullptr) return allocate(bytes);
  const BlockHeld old = held_for(block);
  size_t old_drawn = old.chunk;
  const bool was_as_written = may_be_as_written(old) && take_as_written(block, old_drawn);
  const size_t want = chunk_for(bytes);
  if (want > old_drawn) {
    try {
      draw_bytes(want - old_drawn, false);
    } catch (const std::bad_alloc&) {
      if (was_as_written) {
        add_as_written(block, old.chunk);
        written(block, old_drawn);
      }
      throw;
    }
  }
  void* moved = after_all([&] { return std::realloc(block, bytes); });
  if (moved == nullptr) {
    if (want > old_drawn) give_back_bytes(want - old_drawn, false);
    return nullptr;
  }
  // What the allocator holds now, in place of what was drawn.
  self.held += static_cast<long long>(held_for(moved).chunk) - static_cast<long long>(std::max(want, old_drawn));
  return moved;
}

void release(void* block) { free_block(block); }

}  // namespace memory_ledger

RefusableDraws::RefusableDraws() : before_(self.refusable) { self.refusable = true; }
RefusableDraws::~RefusableDraws() { self.refusable = before_; }

bool draws_refusable() { return self.refusable; }
void set_draws_refusable(bool refusable) { self.refusable = refusable; }

DrawAsWritten::DrawAsWritten() { self.next_as_written = true; }
DrawAsWritten::~DrawAsWritten() { self.next_as_written = false; }

void written(const void* block, size_t bytes) {
  if (as_written_count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(as_written_mutex);
  for (AsWritten& entry : as_written) {
    if (entry.block != block) continue;
    // To the end of the page the bytes end in: a huge page in a block large enough to be given
    // huge pages (see huge_pages.h).
    const uintptr_t page = entry.size >= 3 * kHugePage ? kHugePage : kPage;
    const auto start = reinterpret_cast<uintptr_t>(block);
    const size_t rounded = std::min<size_t>(((start + bytes + page - 1) & ~(page - 1)) - start, entry.size);
    if (rounded > entry.drawn) {
      draw_bytes(rounded - entry.drawn, false);
      entry.drawn = rounded;
    }
    return;
  }
}

RunPace::RunPace() : base_(memory_ledger::held()) {}

size_t RunPace::now(size_t in_flight) const {
  const long long grown = static_cast<long long>(memory_ledger::held()) - static_cast<long long>(base_) -
                          static_cast<long long>(kept_.load(std::memory_order_relaxed));
  return pace_from(memory_ledger::room(), grown, in_flight);
}

void RunPace::keep(size_t bytes) { kept_.fetch_add(bytes, std::memory_order_relaxed); }

size_t pace_from(size_t room, long long grown, size_t in_flight) {
  if (grown <= 0) return room;
  return room + std::min(static_cast<size_t>(grown), in_flight);
}

}  // namespace tarn

// The program's allocations, each drawn from the account first, and their release; free to
// match malloc (which a sanitizer checks).
void* operator new(std::size_t bytes) {
  for (;;) {
    if (void* block = tarn::allocate_for_new(bytes)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return operator new(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& nothrow) noexcept { return operator new(bytes, nothrow); }
void operator delete(void* block) noexcept { tarn::free_block(block); }
void operator delete[](void* block) noexcept { tarn::free_block(block); }
void operator delete(void* block, std::size_t) noexcept { tarn::free_block(block); }
void operator delete[](void* block, std::size_t) noexcept { tarn::free_block(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { tarn::free_block(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { tarn::free_block(block); }
