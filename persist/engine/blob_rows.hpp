// The blob-table row pieces the blob writes share (whole blobs, chunked uploads, stream chunks
// and seals): the back end's inline cap, the SQLite write time and the first-write-wins row insert
// of each dialect. Internal to the engine's blob files.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "persist/federation/blobs.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store::rows {

// The back end's inline-body cap (the deployment cap of blob admission).
std::size_t inline_cap(const BackendDispatch& backend);

// The current UTC instant as SQLite stores it: RFC 3339, "+00:00", the fewest fraction digits.
std::string now_text();

// One access of a stored row: access_count + 1, last_accessed_at = `now` (SQLite text).
std::expected<void, store::sqlite::SqliteError> sqlite_count_access(store::sqlite::Connection& conn,
                                                                    const dadur_base::Bytes& key, const std::string& now);

// INSERT ... ON CONFLICT (sha256) DO NOTHING; SQLite stamps `now` as last_accessed_at.
std::expected<void, store::sqlite::SqliteError> sqlite_insert_row(store::sqlite::Connection& conn,
                                                                  const federation::blobs::PreparedBlobRow& row,
                                                                  const std::optional<std::string>& media_type,
                                                                  const std::string& now);
std::expected<void, store::postgres::PgError> pg_insert_row(store::postgres::Client& client,
                                                            const federation::blobs::PreparedBlobRow& row,
                                                            const std::optional<std::string>& media_type);

}  // namespace blob_store::rows
}  // namespace dadur_persist::engine
