// The at-rest key-grant table as the re-keying cascade reads and writes it, on both back ends:
// one row per blob and recipient wrapping the blob's data key, the node's own self-retention row
// under the reserved recipient "__persist_self__". Rows are only ever added (ON CONFLICT DO
// NOTHING keeps the first row of a blob and recipient).
//
// Failures are BlobError Backend with the operation's name as prefix ("put_at_rest_grant: {}");
// a PostgreSQL pool checkout failure carries the store error's text without a prefix.
// Blocking: run on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persist/federation/blobs.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace at_rest_store {

using federation::blobs::BlobError;
using federation::blobs::Sha256;

// A stored grant: how the data key is wrapped, and the wrapped text.
struct AtRestGrant {
  std::string wrap_algorithm;
  std::string wrapped_dek;
  bool operator==(const AtRestGrant&) const = default;
};

// The distinct blobs that any of `recipients` holds a grant for under `cohort_scope`, ascending
// by address. A stored address that is not 32 bytes fails the listing.
std::expected<std::vector<Sha256>, BlobError> list_at_rest_blobs_for_recipients(const BackendDispatch& backend,
                                                                              std::string_view cohort_scope,
                                                                              std::span<const std::string> recipients);

// The recipients holding a grant for the blob other than `excluded`, ascending.
std::expected<std::vector<std::string>, BlobError> list_at_rest_grant_recipients(const BackendDispatch& backend,
                                                                                 const Sha256& at_rest_sha256,
                                                                                 std::string_view excluded);

std::expected<std::optional<AtRestGrant>, BlobError> get_at_rest_grant(const BackendDispatch& backend,
                                                                      const Sha256& at_rest_sha256,
                                                                      std::string_view recipient_key_id);

// Succeeds also when a grant for the blob and recipient already exists (it is kept unchanged).
std::expected<void, BlobError> put_at_rest_grant(const BackendDispatch& backend, const Sha256& at_rest_sha256,
                                                 std::string_view recipient_key_id, std::string_view wrap_algorithm,
                                                 std::string_view wrapped_dek, std::string_view cohort_scope);

}  // namespace at_rest_store
}  // namespace dadur_persist::engine
