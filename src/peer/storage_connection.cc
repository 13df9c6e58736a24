#include "peer/storage_connection.h"

namespace zetrel::peer {

namespace v1 = ::zetrel::v1;

std::optional<store::StorageBackend> storage_backend_of(const v1::StorageConnection& s) {
  switch (s.backend_case()) {
    case v1::StorageConnection::kMemory: return store::MemoryBackend{};
    case v1::StorageConnection::kFilesystem: return store::FilesystemBackend{s.filesystem().data_dir()};
    case v1::StorageConnection::kPostgresql: return store::PostgreSqlBackend{};
    case v1::StorageConnection::kTabul: return store::TabulBackend{s.tabul().path()};
    case v1::StorageConnection::kS3: return store::S3Backend{};
    case v1::StorageConnection::BACKEND_NOT_SET: break;
  }
  return std::nullopt;
}

std::optional<store::StorageBackend> storage_backend_of(const v1::GetStorageInfoResponse& info) {
  if (!info.has_storage()) return std::nullopt;
  return storage_backend_of(info.storage());
}

}  // namespace zetrel::peer
