#pragma once

// The two read interfaces over published storage: content-addressed blobs
// and named roots. Implementations are shared, read-only handles; every
// operation may run concurrently with any other.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "core/shared_bytes.h"
#include "runtime/runtime.h"
#include "store/blob_id.h"
#include "store/store_error.h"

namespace zetrel::store {

// The bytes of a blob or root; nothing when the store does not hold it.
using BlobResult = std::expected<std::optional<core::SharedBytes>, StoreError>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // The blob's bytes, nothing when the store has no such blob, or an error.
  // Bytes whose digest is not `id` are never returned: they are
  // StoreError::DigestMismatch for `id`.
  virtual runtime::Awaitable<BlobResult> get(BlobId id) const = 0;
};

class RootStore {
 public:
  virtual ~RootStore() = default;
  // The root's bytes, nothing when no root has that name, or an error.
  virtual runtime::Awaitable<BlobResult> get_root(std::string name) const = 0;
};

// Runs `f` (returning BlobResult or another expected<_, StoreError>) on the
// runtime's blocking pool; an exception escaping it becomes
// StoreError::BlockingTaskFailed with the exception's text.
template <class F>
auto run_store_blocking(F f) -> runtime::Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto guarded = [f = std::move(f)]() mutable -> R {
    try {
      return f();
    } catch (const std::exception& e) {
      return R(std::unexpect, StoreError::blocking_task_failed(e.what()));
    } catch (...) {
      return R(std::unexpect, StoreError::blocking_task_failed("unknown failure"));
    }
  };
  co_return co_await runtime::run_blocking(std::move(guarded));
}

}  // namespace zetrel::store
