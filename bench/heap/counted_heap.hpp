#pragma once

// Every byte the process takes from the C heap, counted as it is taken and given back: the allocation
// functions of this program are replaced (for every library in it, SQLite, libcurl and GLib included) by ones
// that keep a running total and its highest point. Exact, whatever thread allocates, with no sampling.
// A benchmark binary of its own lists counted_heap.cpp among its sources: it changes malloc for the whole process.

#include <cstddef>

namespace tavik::bench {

// Bytes in use now (as the allocator hands them out, so a little over what was asked).
std::size_t heap_in_use();
// Restarts the record: the highest point becomes what is in use now.
void reset_heap_peak();
// The highest number of bytes in use since the last reset.
std::size_t heap_peak();

}  // namespace tavik::bench
