#pragma once

// Heap frames of evaluation tasks (see eval_task.h), kept for reuse by the
// thread that freed them.
//
// A rule-heavy run creates and destroys a task frame for every key it
// evaluates and every clause list a rule body runs, and the frames are a
// kilobyte or more: past the sizes the general allocator serves from its
// per-thread caches, so each would take its slower, locking path. Frames are
// freed mostly in the reverse order of their allocation, so a short free
// list per size class serves nearly all of them, from memory still in cache.
//
// Thread-safe: each thread has its own lists; a frame freed by another
// thread than the one that allocated it joins the freeing thread's lists.

#include <cstddef>

namespace zetrel::query::detail {

void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

}  // namespace zetrel::query::detail
