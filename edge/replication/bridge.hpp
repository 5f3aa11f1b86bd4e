// The node's ReplicationDirectory over its federation directory (reached through the engine's
// back end): listings of each kind as envelope refs, with every listed envelope's bytes kept in a
// bounded cache for the fetches that follow, and the apply of delivered envelopes through the
// directory's own admission checks.
//
// Listing sources: member-driven kinds read, per member key id, the records that concern it (key:
// its key record; attestation: those about it, then those it issued; revocation: those of its
// key; identity occurrences and their revocations; families and communities it belongs to; the
// membership revocations of a group whose key id is the member's and of every family or
// community it belongs to; its location proofs). The operational kinds have no change listing in
// this tree yet and list nothing. Apply: a key goes through the registration gate
// (register_federation_key, strict); every other member-driven kind through the directory's own
// put of that record (attestations and revocations checked there); the operational kinds are
// refused (false) without operational providers, which no builder supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/async/mutex.hpp"
#include "dadur-verify-core/src/threshold.hpp"
#include "edge/replication/directory.hpp"

namespace dadur_persist::engine {
class Engine;
}

namespace dadur_edge::replication::bridge {

using MemberProvider = std::function<std::vector<std::string>()>;

inline constexpr std::size_t DEFAULT_CACHE_CAPACITY = 4096;
inline constexpr std::uint32_t DEFAULT_OPERATIONAL_LIMIT = 4294967295u;

// What the directory needs to admit operational records. No builder supplies them here.
struct OperationalProviders {
  std::function<std::vector<dadur_verify_core::threshold::ThresholdMember>()> key_directory;
  std::function<std::vector<std::string>()> root_stewards;
  std::function<std::vector<dadur_verify_core::threshold::ThresholdMember>()> steward_roster;
};

// Envelope bytes by (kind, hash), evicted oldest insertion first; a repeated insertion neither
// replaces nor refreshes. A capacity of 0 still keeps the newest entry.
class BridgeCache {
 public:
  using Key = std::pair<EnvelopeKind, EnvelopeHash>;
  explicit BridgeCache(std::size_t capacity) : cache_capacity_(capacity) {}
  void insert(EnvelopeKind kind, const EnvelopeHash& hash, std::vector<std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> get(EnvelopeKind kind, const EnvelopeHash& hash) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<Key> insertion_order_;
  std::map<Key, std::vector<std::uint8_t>> entries_;
  std::size_t cache_capacity_;
};

// 64 hexadecimal digits (either case) as 32 bytes; none for anything else.
std::optional<EnvelopeHash> decode_hash(std::string_view text);
// Milliseconds since 1970 of a record time, floored; 0 when not positive.
std::uint64_t seq_millis(std::int64_t unix_seconds, std::uint32_t nanos);

class FederationDirectoryReplicationBridge final : public ReplicationDirectory {
 public:
  static std::shared_ptr<FederationDirectoryReplicationBridge> with_config(
      std::shared_ptr<const dadur_persist::engine::Engine> engine, MemberProvider member_provider,
      std::size_t cache_capacity, std::uint32_t operational_limit);

  void set_operational_providers(OperationalProviders providers) { operational_providers_ = std::move(providers); }

  boost::asio::awaitable<std::vector<EnvelopeRef>> list_envelope_refs(EnvelopeKind kind) override;
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> fetch_envelope_bytes(EnvelopeKind kind,
                                                                                      EnvelopeHash hash) override;
  boost::asio::awaitable<bool> apply_envelope_bytes(EnvelopeKind kind, std::vector<std::uint8_t> bytes) override;

  boost::asio::awaitable<void> cache_insert(EnvelopeKind kind, EnvelopeHash hash, std::vector<std::uint8_t> bytes);

  FederationDirectoryReplicationBridge(std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                       MemberProvider member_provider, std::size_t cache_capacity,
                                       std::uint32_t operational_limit)
      : engine_(std::move(engine)),
        member_provider_(std::move(member_provider)),
        cache_(cache_capacity),
        operational_limit_(operational_limit) {}

 private:
  std::shared_ptr<const dadur_persist::engine::Engine> engine_;
  MemberProvider member_provider_;
  dadur_base::async::AsyncMutex cache_lock_;
  BridgeCache cache_;
  std::uint32_t operational_limit_;
  std::optional<OperationalProviders> operational_providers_;
};

}  // namespace dadur_edge::replication::bridge

namespace dadur_edge::replication {
using bridge::FederationDirectoryReplicationBridge;
}  // namespace dadur_edge::replication
