#include "counted_heap.hpp"

#include <errno.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

// glibc's own allocator under the names it exports for code that wraps it.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace tavik::bench {
namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

void taken(void* pointer) {
  if (pointer == nullptr) return;
  const std::size_t size = malloc_usable_size(pointer);
  const std::size_t now = in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t highest = peak.load(std::memory_order_relaxed);
  while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
  }
}

void given_back(void* pointer) {
  if (pointer != nullptr) in_use.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
}

bool valid_alignment(std::size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

}  // namespace

std::size_t heap_in_use() { return in_use.load(); }
void reset_heap_peak() { peak.store(in_use.load()); }
std::size_t heap_peak() { return peak.load(); }

}  // namespace tavik::bench

using tavik::bench::given_back;
using tavik::bench::taken;

extern "C" {

void* malloc(std::size_t size) {
  void* pointer = __libc_malloc(size);
  taken(pointer);
  return pointer;
}

void* calloc(std::size_t count, std::size_t size) {
  void* pointer = __libc_calloc(count, size);
  taken(pointer);
  return pointer;
}

void* realloc(void* pointer, std::size_t size) {
  const std::size_t before = pointer != nullptr ? malloc_usable_size(pointer) : 0;
  void* moved = __libc_realloc(pointer, size);
  // Null with a size is a failure that left the old block alone; with size 0 the old block was freed.
  if (moved == nullptr && size != 0) return nullptr;
  tavik::bench::in_use.fetch_sub(before, std::memory_order_relaxed);
  taken(moved);
  return moved;
}

void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(pointer, total);
}

void free(void* pointer) {
  given_back(pointer);
  __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* pointer = __libc_memalign(alignment, size);
  taken(pointer);
  return pointer;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (!tavik::bench::valid_alignment(alignment)) return EINVAL;
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
