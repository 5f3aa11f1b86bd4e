// Every routing table of the transport in memory; nothing durable. The node's persistent
// storage wraps one of these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/storage_types.hpp"

namespace dadezaver_core::memory_storage {

using namespace dadezaver_core::storage_types;

// Hashes of (truncated) packet hashes for the unordered tables. The keys come from the network,
// so the mix is keyed with a seed drawn per table: nobody outside can aim packets at one bucket.
std::uint64_t random_table_seed();
struct HashKeyHasher {
  std::uint64_t seed = random_table_seed();
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& h) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, h.data(), 8);
    std::memcpy(&b, h.data() + 8, 8);
    std::uint64_t x = a ^ seed ^ ((b << 29) | (b >> 35));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
};

// A set of full packet hashes in one flat table (open addressing, linear probing): one probe
// sequence in contiguous memory per lookup. Grows by doubling at half load; cleared, it keeps
// its table.
class PacketHashSet {
 public:
  bool contains(const Hash32& h) const;
  void insert(const Hash32& h);
  std::size_t size() const { return size_; }
  void clear();

 private:
  void grow();
  HashKeyHasher hasher_;
  std::vector<Hash32> keys_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
};

class MemoryStorage {
 public:
  static constexpr std::size_t DEFAULT_PACKET_HASH_LIMIT = 1'000'000;
  static constexpr std::size_t DEFAULT_IDENTITY_LIMIT = 50'000;
  static constexpr std::size_t PATH_REQUEST_TAG_LIMIT = 32'000;

  explicit MemoryStorage(std::size_t packet_hash_limit = DEFAULT_PACKET_HASH_LIMIT,
                         std::size_t identity_limit = DEFAULT_IDENTITY_LIMIT)
      : packet_hash_limit_(packet_hash_limit), identity_limit_(identity_limit) {}

  // Path table and path states.
  const PathEntry* get_path(const Hash16& dest) const;
  PathEntry* get_path_mut(const Hash16& dest);
  void set_path(const Hash16& dest, PathEntry entry);
  std::optional<PathEntry> remove_path(const Hash16& dest);
  std::vector<std::pair<Hash16, PathEntry>> path_entries() const;
  std::vector<Hash16> expire_paths(std::uint64_t now);
  std::optional<std::uint64_t> earliest_path_expiry() const;
  std::vector<Hash16> remove_paths_for_interface(InterfaceId iface);
  std::size_t path_count() const { return paths_.size(); }
  std::optional<PathState> get_path_state(const Hash16& dest) const;
  void set_path_state(const Hash16& dest, PathState state);
  void clean_stale_path_metadata();

  // Announces.
  const AnnounceEntry* get_announce(const Hash16& dest) const;
  AnnounceEntry* get_announce_mut(const Hash16& dest);
  void set_announce(const Hash16& dest, AnnounceEntry entry);
  std::optional<AnnounceEntry> remove_announce(const Hash16& dest);
  std::vector<Hash16> announce_keys() const;
  const dadur_base::Bytes* get_announce_cache(const Hash16& dest) const;
  void set_announce_cache(const Hash16& dest, dadur_base::Bytes bytes);
  void clean_announce_cache(const HashSet& keep);
  std::optional<AnnounceRateEntry> get_announce_rate(const Hash16& dest) const;
  void set_announce_rate(const Hash16& dest, AnnounceRateEntry entry);
  std::vector<std::pair<Hash16, AnnounceRateEntry>> announce_rate_entries() const;

  // Reverse table, link table, receipts.
  const ReverseEntry* get_reverse(const Hash16& key) const;
  void set_reverse(const Hash16& key, ReverseEntry entry);
  std::optional<ReverseEntry> remove_reverse(const Hash16& key);
  std::size_t expire_reverses(std::uint64_t now, std::uint64_t max_age);
  void remove_reverse_entries_for_interface(InterfaceId iface);
  const LinkEntry* get_link_entry(const Hash16& link_id) const;
  LinkEntry* get_link_entry_mut(const Hash16& link_id);
  void set_link_entry(const Hash16& link_id, LinkEntry entry);
  std::vector<ExpiredLink> expire_link_entries(std::uint64_t now, std::uint64_t link_timeout);
  std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t link_timeout) const;
  std::vector<ExpiredLink> remove_link_entries_for_interface(InterfaceId iface);
  const ReceiptEntry* get_receipt(const Hash16& key) const;
  void set_receipt(const Hash16& key, ReceiptEntry entry);
  std::vector<ReceiptEntry> expire_receipts(std::uint64_t now);
  std::optional<std::uint64_t> earliest_receipt_deadline() const;

  // Duplicate filter, identities and ratchets.
  void add_packet_hash(const Hash32& hash);
  bool has_packet_hash(const Hash32& hash) const;
  void set_identity(const Hash16& dest, const identity::Identity& id);
  const identity::Identity* get_identity(const Hash16& dest) const;
  std::size_t identity_count() const { return identities_.size(); }
  void remember_known_ratchet(const Hash16& dest, const std::array<std::uint8_t, 32>& ratchet, std::uint64_t now);
  std::optional<KnownRatchet> get_known_ratchet(const Hash16& dest) const;
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age);
  void store_dest_ratchet_keys(const Hash16& dest, dadur_base::Bytes bytes);
  std::optional<dadur_base::Bytes> load_dest_ratchet_keys(const Hash16& dest) const;
  void flush() {}

  // Path requests, discovery and local clients.
  std::optional<std::uint64_t> get_path_request_time(const Hash16& dest) const;
  void set_path_request_time(const Hash16& dest, std::uint64_t now);
  bool check_path_request_tag(const Hash32& key);
  std::optional<DiscoveryPathRequest> get_discovery_path_request(const Hash16& dest) const;
  void set_discovery_path_request(const Hash16& dest, InterfaceId requesting, std::uint64_t expires_at);
  void remove_discovery_path_request(const Hash16& dest);
  std::size_t expire_discovery_path_requests(std::uint64_t now);
  std::vector<Hash16> discovery_path_request_dest_hashes() const;
  bool add_local_client_dest(InterfaceId client, const Hash16& dest);
  void remove_local_client_dests(InterfaceId client);
  void set_local_client_known_dest(const Hash16& dest, std::uint64_t now);
  std::vector<Hash16> local_client_known_dest_hashes() const;
  std::size_t expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age);

 private:
  std::size_t packet_hash_limit_;
  std::size_t identity_limit_;
  HashMap<PathEntry> paths_;
  HashMap<PathState> path_states_;
  HashMap<AnnounceEntry> announces_;
  HashMap<dadur_base::Bytes> announce_cache_;
  HashMap<AnnounceRateEntry> announce_rates_;
  // Keyed by truncated packet hashes and never listed: unordered, for the relay's hot path.
  std::unordered_map<Hash16, ReverseEntry, HashKeyHasher> reverses_;
  HashMap<LinkEntry> links_;
  HashMap<ReceiptEntry> receipts_;
  PacketHashSet hashes_current_;
  PacketHashSet hashes_previous_;
  HashMap<identity::Identity> identities_;
  HashMap<KnownRatchet> known_ratchets_;
  HashMap<dadur_base::Bytes> own_ratchet_keys_;
  HashMap<std::uint64_t> path_request_times_;
  std::set<Hash32, ByteKeyLess> path_request_tags_;
  std::deque<Hash32> path_request_tag_fifo_;
  HashMap<DiscoveryPathRequest> discovery_requests_;
  std::map<InterfaceId, HashSet> local_client_dests_;
  HashMap<std::uint64_t> local_client_known_dests_;
};

}  // namespace dadezaver_core::memory_storage
