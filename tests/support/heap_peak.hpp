#pragma once

// The most heap the process had in use while a piece of code ran, above what it had when it started,
// sampled from the allocator's own accounting every millisecond. Under AddressSanitizer the sanitizer's
// allocator is asked (its freed blocks wait in quarantine and are not counted); otherwise glibc's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define TAVIK_HEAP_PEAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIK_HEAP_PEAK_ASAN 1
#endif
#endif

#ifdef TAVIK_HEAP_PEAK_ASAN
// From the sanitizer runtime; g++ does not ship the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace tavik::testing {

inline std::size_t heap_in_use() {
#ifdef TAVIK_HEAP_PEAK_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use()), peak_(base_) {
    sampler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        note();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Bytes above the starting point at the highest sample so far.
  std::size_t above_start() {
    note();
    const std::size_t peak = peak_.load();
    return peak > base_ ? peak - base_ : 0;
  }

 private:
  void note() {
    const std::size_t now = heap_in_use();
    std::size_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }

  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::jthread sampler_;  // last: it reads the members above
};

}  // namespace tavik::testing
