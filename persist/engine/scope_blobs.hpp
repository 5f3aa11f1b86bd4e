// Caller-sealed fountain symbols of community, family and self-scope content, on both back ends:
// stored as given under (record id, symbol index), first write wins, each read refreshing the
// row's last access. Only the sealing key's epoch is kept. Rows are never deleted here.
// Blocking: run on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/src/bytes.hpp"
#include "persist/federation/blobs.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blob_store {

using federation::blobs::BlobError;
using federation::blobs::GroupDekRef;
using federation::blobs::ScopeBlobSymbol;

// A stored row as read, before its checks.
struct RawScopeBlobSymbol {
  std::int64_t symbol_index = 0;
  dadur_base::Bytes nonce, ciphertext, tag;
  std::int64_t epoch = 0;
};

// The row's checks, in order: the index within 16 bits ("federation_scope_blobs.symbol_index out of
// u16 range: {}"), a 24-byte nonce, a 16-byte tag (Backend errors); a negative epoch reads as 0.
std::expected<ScopeBlobSymbol, BlobError> decode_scope_blob_symbol(RawScopeBlobSymbol raw);

// Stores one symbol; an existing (record_id, symbol_index) row is left as it is (success).
// Refused: an epoch of 2^63 or more.
std::expected<void, BlobError> put_scope_blob(const BackendDispatch& backend, const std::array<std::uint8_t, 32>& record_id,
                                              std::uint16_t symbol_index, const std::array<std::uint8_t, 24>& nonce,
                                              dadur_base::ByteView ciphertext, const std::array<std::uint8_t, 16>& tag,
                                              const GroupDekRef& group_dek);

// The stored symbol (its last access moved to now), or none. A stored row with an index outside
// 16 bits or a nonce or tag of the wrong length is a Backend error.
std::expected<std::optional<ScopeBlobSymbol>, BlobError> get_scope_blob(const BackendDispatch& backend,
                                                                        const std::array<std::uint8_t, 32>& record_id,
                                                                        std::uint16_t symbol_index);

}  // namespace blob_store
}  // namespace dadur_persist::engine
