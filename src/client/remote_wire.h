#pragma once

// How the remote client's arguments become PeerServer requests and how the
// answers become client results: the pure conversions, without a channel,
// so that each can be checked on its own.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "client/client_error.h"
#include "client/db_backend.h"
#include "client/view.h"
#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "edn/edn.h"
#include "zetrel/v1/zetrel.pb.h"

namespace zetrel::client::remote {

namespace v1 = ::zetrel::v1;

// The view selector of a request, naming `db_name`:
//   Current       no view member
//   AsOf t        as_of_t = t          Since t         since_t = t
//   History       history = true
//   AsOfInstant   as_of_instant = ms   SinceInstant    since_instant = ms
// A member is written even when its value is 0.
v1::DbViewSpec view_spec(const View& view, const std::string& db_name);

// "eavt", "aevt", "avet", "vaet".
std::string_view index_text(core::IndexOrder index) noexcept;

// The find shape a query stream announces in its first chunk: collection,
// tuple and scalar as such; unspecified, relation, values this build does not
// know and a stream without chunks are relations.
FindShape find_shape(std::span<const v1::QueryResultChunk> chunks) noexcept;

// One query result from the chunks of its stream, in arrival order:
//   no chunks                      an empty vector
//   first chunk tuple or scalar    its rows decoded, the other chunks ignored
//   otherwise                      the elements of every chunk's rows, which
//                                  must decode to a vector, concatenated
// Errors are texts: the codec error's message, or "bad result chunk " + the
// display of a chunk's rows that are not a vector. The `last` flags are not
// consulted.
std::expected<edn::Edn, std::string> assemble_query_result(std::span<const v1::QueryResultChunk> chunks);

// A datom value as the remote client hands it out. It differs from the
// query engine's conversion in two ways, because the remote client holds no
// database: a keyword id that `keywords` does not hold is nil, and a sealed
// value names its protection class by number only:
//   Bool, Long, Double, Str   the same scalar
//   Instant ms                #inst ms
//   Uuid                      #uuid "32 lowercase hex digits"
//   Keyword id                the keyword, or nil
//   Bytes                     #bytes "lowercase hex"
//   Ref id                    the id as a long, clamped to the largest long
//   Sealed                    #zetrel/redacted {:class id, :type :db.type/<name>}
edn::Edn remote_value_to_edn(const core::KeywordInterner& keywords, const core::Value& value);

// The rows of a Datoms stream: every chunk's datom batch decoded in arrival
// order with one keyword table shared by the whole stream, each datom's value
// converted with remote_value_to_edn. A batch that does not decode is a Codec
// error; no limit is applied here.
ClientResult<std::vector<DatomRow>> datom_rows(std::span<const v1::DatomChunk> chunks);

// The client error of a failed call: a Status with the call's code and
// message. gRPC's own refusal of a message over the size limit comes as
// RESOURCE_EXHAUSTED, the code a server gives a query out of fuel; it is
// a Protocol error carrying gRPC's text instead, so that an oversized answer
// is never taken for exhausted fuel.
ClientError status_error(const grpc::Status& status);

}  // namespace zetrel::client::remote
