#include "vision/engine_threads.hpp"

#if defined(_OPENMP)
#include <omp.h>
#endif

// The entry points through which code compiled with OpenMP (GCC's ABI) starts a parallel region or takes its
// next `sections` block. Defined in the program, they take the place of the OpenMP runtime's for every
// library the program loads; the only one in this program that uses them is Tesseract. A region run here
// behaves as one run by a team of one thread: the thread number is 0, the team size 1, loops with a static
// schedule cover their whole range, and the sections run one after the other in their order.
namespace {

// The `sections` construct this thread is running: the next block to hand out and how many there are.
// A region nested in a block saves and restores its outer construct.
struct Sections {
  unsigned next = 0;
  unsigned count = 0;
};
thread_local Sections current_sections;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void GOMP_parallel(void (*body)(void*), void* data, unsigned /*threads*/,
                                                          unsigned /*flags*/) {
  body(data);
}

__attribute__((visibility("default"))) void GOMP_parallel_sections(void (*body)(void*), void* data,
                                                                   unsigned /*threads*/, unsigned count,
                                                                   unsigned /*flags*/) {
  const Sections outer = current_sections;
  current_sections = {1, count};
  body(data);
  current_sections = outer;
}

// The number of the next block to run, from 1; 0 once every block has been handed out.
__attribute__((visibility("default"))) unsigned GOMP_sections_next() {
  return current_sections.next <= current_sections.count ? current_sections.next++ : 0;
}

// A `sections` construct inside a region (rather than combined with it) starts here; defined with the rest so
// that a construct never mixes this bookkeeping with the runtime's.
__attribute__((visibility("default"))) unsigned GOMP_sections_start(unsigned count) {
  current_sections = {1, count};
  return GOMP_sections_next();
}

__attribute__((visibility("default"))) void GOMP_sections_end() {}

__attribute__((visibility("default"))) void GOMP_sections_end_nowait() {}

}  // extern "C"

namespace tavik::vision::engine_threads {

void confine_to_calling_thread() {
  // The limit holds for the calling thread only; it matters when the runtime's own entry points are used.
#if defined(_OPENMP)
  omp_set_max_active_levels(0);
#endif
}

}  // namespace tavik::vision::engine_threads
