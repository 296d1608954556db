#pragma once

// Tesseract's recognition is written with OpenMP parallel regions. This module runs every one of them on the
// thread that enters it, so a read uses exactly one thread and no time goes to the OpenMP runtime's team
// bookkeeping (with a team of one, the runtime still makes a futex system call at the end of every region:
// over 150,000 per page of text, a tenth of a read's time).
namespace tavik::vision::engine_threads {

// Called by every read before the engine starts: keeps the engine's regions on this thread also where the
// program's own region entry points are not the ones the engine reaches (then the runtime's team of one is
// used, which is slower but still one thread).
void confine_to_calling_thread();

}  // namespace tavik::vision::engine_threads
