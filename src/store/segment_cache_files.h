#pragma once

// The file operations of the segment cache, each reporting failures as an
// IoError whose text is the system's text for the failure. All of them block:
// callers run them on the blocking pool, or at open.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/shared_bytes.h"
#include "store/io_error.h"

namespace zetrel::store::cache_files {

using Path = std::filesystem::path;

// Opens the directory and flushes its entries to stable storage.
std::expected<void, IoError> sync_directory(const Path& directory);

// Creates or truncates `path` with `mode` (before the umask), writes all of
// `bytes` and flushes the file to stable storage. A failure may leave a
// partial file behind.
std::expected<void, IoError> write_synced(const Path& path, core::ByteSpan bytes, mode_t mode);

// The whole content of `path`.
std::expected<std::string, IoError> read_text(const Path& path);

// The content of `path`, which must be exactly `expected_size` bytes long;
// a different length is InvalidData.
std::expected<core::SharedBytes, IoError> read_exact(const Path& path, std::uint64_t expected_size);

// Removes `path`; a file that is already gone counts as removed.
std::expected<void, IoError> remove_if_present(const Path& path);

std::expected<void, IoError> rename_over(const Path& from, const Path& to);

// Creates `path` (one level) with mode 0700 if it does not exist.
std::expected<void, IoError> make_private_directory(const Path& path);

IoError from_error_code(const std::error_code& error);

// For tests: `hook`, when set, is called with the path about to be flushed
// to stable storage (a file or a directory), on the flushing thread, before
// each flush. Pass an empty function to remove it.
void set_flush_hook_for_testing(std::function<void(const Path&)> hook);

}  // namespace zetrel::store::cache_files
