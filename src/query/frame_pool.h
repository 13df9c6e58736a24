#pragma once

// Heap frames of evaluation tasks (see eval_task.h).
//
// A rule-heavy run creates and destroys a task frame for every key it
// evaluates and every clause list a rule body runs, and a recursion as deep
// as a long chain of references keeps one set of frames live per level. Task
// frames nest, so they are freed almost always in the reverse order of their
// allocation: each thread keeps its frames on a stack of 2 MiB chunks (huge
// pages where the system grants them), where taking or freeing one is a few
// instructions and a deep recursion's frames lie side by side. A frame freed
// out of order, or by another thread, is marked and its room comes back once
// the frames above it are freed. Frames larger than 64 KiB, and every frame
// under AddressSanitizer (which should see each one), come from the general
// allocator.

#include <cstddef>

#include "pds/detail/address_sanitizer.h"

namespace zetrel::query::detail {

inline constexpr bool kStackFrames = !pds::detail::kAddressSanitized;

void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

}  // namespace zetrel::query::detail
