// The deny list's five operations on both back ends: list, upsert, remove, record a hit and prune
// expired rules. An identity hash must be 16 bytes ("identity_hash must be 16 bytes, got {}").
// SQLite keeps the instants as RFC 3339 text ("+00:00"); a stored instant that does not read is a
// decode error of the listing, never the current time. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/federation/blackhole.hpp"
#include "persist/federation/error.hpp"

namespace dadur_persist::engine {

struct BackendDispatch;

namespace blackhole_store {

using federation::blackhole::BlackholeRecord;
using Result = std::expected<void, federation::Error>;

inline constexpr std::size_t IDENTITY_HASH_LEN = 16;

// Every rule, oldest added_at first.
std::expected<std::vector<BlackholeRecord>, federation::Error> blackhole_list(const BackendDispatch& backend);
// Creates the rule, or revises its until, reason and row hash (added_at and hits are kept).
Result blackhole_upsert(const BackendDispatch& backend, dadur_base::ByteView identity_hash,
                        const std::optional<dadur_base::rfc3339::Instant>& until, const std::optional<std::string>& reason);
// Success also when no rule matched.
Result blackhole_remove(const BackendDispatch& backend, dadur_base::ByteView identity_hash);
// One increment, no transaction, no hashing; success also when no rule matched.
Result blackhole_record_hit(const BackendDispatch& backend, dadur_base::ByteView identity_hash);
// Deletes the rules whose until is set and earlier than `now`; the number deleted.
std::expected<std::uint64_t, federation::Error> blackhole_prune_expired(const BackendDispatch& backend,
                                                                        const dadur_base::rfc3339::Instant& now);

}  // namespace blackhole_store
}  // namespace dadur_persist::engine
