// A small deterministic generator for the benchmarks' corpora, so that every run measures the
// same text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::bench {

struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
};

}  // namespace tarn::bench
