// The engine's storage in the driver: every routing table in memory (MemoryStorage), plus the
// node's state across restarts in the storage directory. Known destinations and packet hashes
// are loaded once and written by `flush`; remote ratchets and own ratchet keys are written
// through at once. Runs under the engine's lock; it has no lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

#include "dadezaver-core/src/memory_storage.hpp"
#include "dadezaver-std/src/error.hpp"
#include "dadezaver-std/src/file_ratchet_store.hpp"
#include "dadezaver-std/src/file_stores.hpp"
#include "dadezaver-std/src/known_destinations.hpp"
#include "dadezaver-std/src/storage_files.hpp"

namespace dadezaver_std::storage {

using namespace dadezaver_core::storage_types;

struct StorageOptions {
  // Upper bound of the known-destinations table (memory and file). A flush past it keeps the
  // identities held in memory and the newest of the rest by timestamp.
  std::size_t known_destinations_cap = DEFAULT_KNOWN_DESTINATIONS_CAP;

  static constexpr std::size_t DEFAULT_KNOWN_DESTINATIONS_CAP = 200'000;
};

class Storage {
 public:
  static constexpr std::uint64_t MAX_PACKET_HASHES = 100'000;

  // Creates the directory (and parents) and loads what it holds. Fails only when the directory
  // cannot be created: Storage "Failed to create storage dir: {}".
  static std::expected<Storage, error::Error> create(const std::filesystem::path& storage_dir,
                                                     StorageOptions options = {});

  const std::filesystem::path& storage_dir() const { return storage_dir_; }
  std::uint64_t epoch_offset_ms() const { return epoch_offset_ms_; }
  const known_destinations::KnownDestinations& known_destinations() const { return known_destinations_; }
  bool known_destinations_dirty() const { return known_destinations_dirty_; }
  bool packet_hashes_dirty() const { return packet_hashes_dirty_; }
  std::size_t current_generation_size() const { return packet_hashes_.size(); }
  std::size_t previous_generation_size() const { return packet_hashes_prev_.size(); }
  const dadezaver_core::memory_storage::MemoryStorage& inner() const { return inner_; }

  // Writes what changed since the last successful save.
  void flush();

  // Path table and path states.
  const PathEntry* get_path(const Hash16& d) const { return inner_.get_path(d); }
  PathEntry* get_path_mut(const Hash16& d) { return inner_.get_path_mut(d); }
  void set_path(const Hash16& d, PathEntry e) { inner_.set_path(d, std::move(e)); }
  std::optional<PathEntry> remove_path(const Hash16& d) { return inner_.remove_path(d); }
  std::vector<std::pair<Hash16, PathEntry>> path_entries() const { return inner_.path_entries(); }
  std::vector<Hash16> expire_paths(std::uint64_t now) { return inner_.expire_paths(now); }
  std::optional<std::uint64_t> earliest_path_expiry() const { return inner_.earliest_path_expiry(); }
  std::vector<Hash16> remove_paths_for_interface(InterfaceId i) { return inner_.remove_paths_for_interface(i); }
  std::size_t path_count() const { return inner_.path_count(); }
  std::optional<PathState> get_path_state(const Hash16& d) const { return inner_.get_path_state(d); }
  void set_path_state(const Hash16& d, PathState s) { inner_.set_path_state(d, s); }
  void clean_stale_path_metadata() { inner_.clean_stale_path_metadata(); }

  // Announces.
  const AnnounceEntry* get_announce(const Hash16& d) const { return inner_.get_announce(d); }
  AnnounceEntry* get_announce_mut(const Hash16& d) { return inner_.get_announce_mut(d); }
  void set_announce(const Hash16& d, AnnounceEntry e) { inner_.set_announce(d, std::move(e)); }
  std::optional<AnnounceEntry> remove_announce(const Hash16& d) { return inner_.remove_announce(d); }
  std::vector<Hash16> announce_keys() const { return inner_.announce_keys(); }
  const dadur_base::Bytes* get_announce_cache(const Hash16& d) const { return inner_.get_announce_cache(d); }
  void set_announce_cache(const Hash16& d, dadur_base::Bytes b) { inner_.set_announce_cache(d, std::move(b)); }
  void clean_announce_cache(const HashSet& keep) { inner_.clean_announce_cache(keep); }
  std::optional<AnnounceRateEntry> get_announce_rate(const Hash16& d) const { return inner_.get_announce_rate(d); }
  void set_announce_rate(const Hash16& d, AnnounceRateEntry e) { inner_.set_announce_rate(d, e); }
  std::vector<std::pair<Hash16, AnnounceRateEntry>> announce_rate_entries() const {
    return inner_.announce_rate_entries();
  }

  // Reverse table, link table, receipts.
  const ReverseEntry* get_reverse(const Hash16& k) const { return inner_.get_reverse(k); }
  void set_reverse(const Hash16& k, ReverseEntry e) { inner_.set_reverse(k, e); }
  std::optional<ReverseEntry> remove_reverse(const Hash16& k) { return inner_.remove_reverse(k); }
  std::size_t expire_reverses(std::uint64_t now, std::uint64_t max_age) { return inner_.expire_reverses(now, max_age); }
  void remove_reverse_entries_for_interface(InterfaceId i) { inner_.remove_reverse_entries_for_interface(i); }
  const LinkEntry* get_link_entry(const Hash16& k) const { return inner_.get_link_entry(k); }
  LinkEntry* get_link_entry_mut(const Hash16& k) { return inner_.get_link_entry_mut(k); }
  void set_link_entry(const Hash16& k, LinkEntry e) { inner_.set_link_entry(k, std::move(e)); }
  std::vector<ExpiredLink> expire_link_entries(std::uint64_t now, std::uint64_t timeout) {
    return inner_.expire_link_entries(now, timeout);
  }
  std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t timeout) const {
    return inner_.earliest_link_deadline(timeout);
  }
  std::vector<ExpiredLink> remove_link_entries_for_interface(InterfaceId i) {
    return inner_.remove_link_entries_for_interface(i);
  }
  const ReceiptEntry* get_receipt(const Hash16& k) const { return inner_.get_receipt(k); }
  void set_receipt(const Hash16& k, ReceiptEntry e) { inner_.set_receipt(k, e); }
  std::vector<ReceiptEntry> expire_receipts(std::uint64_t now) { return inner_.expire_receipts(now); }
  std::optional<std::uint64_t> earliest_receipt_deadline() const { return inner_.earliest_receipt_deadline(); }

  // Duplicate filter (two generations of its own), identities and ratchets.
  void add_packet_hash(const Hash32& hash);
  bool has_packet_hash(const Hash32& hash) const;
  void set_identity(const Hash16& dest, const dadezaver_core::identity::Identity& id);
  const dadezaver_core::identity::Identity* get_identity(const Hash16& d) const { return inner_.get_identity(d); }
  std::size_t identity_count() const { return inner_.identity_count(); }
  void remember_known_ratchet(const Hash16& dest, const std::array<std::uint8_t, 32>& ratchet, std::uint64_t now);
  std::optional<KnownRatchet> get_known_ratchet(const Hash16& d) const { return inner_.get_known_ratchet(d); }
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age);
  void store_dest_ratchet_keys(const Hash16& dest, dadur_base::Bytes bytes);
  std::optional<dadur_base::Bytes> load_dest_ratchet_keys(const Hash16& d) const {
    return inner_.load_dest_ratchet_keys(d);
  }

  // Path requests, discovery and local clients.
  std::optional<std::uint64_t> get_path_request_time(const Hash16& d) const { return inner_.get_path_request_time(d); }
  void set_path_request_time(const Hash16& d, std::uint64_t now) { inner_.set_path_request_time(d, now); }
  bool check_path_request_tag(const Hash32& k) { return inner_.check_path_request_tag(k); }
  std::optional<DiscoveryPathRequest> get_discovery_path_request(const Hash16& d) const {
    return inner_.get_discovery_path_request(d);
  }
  void set_discovery_path_request(const Hash16& d, InterfaceId requesting, std::uint64_t expires_at) {
    inner_.set_discovery_path_request(d, requesting, expires_at);
  }
  void remove_discovery_path_request(const Hash16& d) { inner_.remove_discovery_path_request(d); }
  std::size_t expire_discovery_path_requests(std::uint64_t now) { return inner_.expire_discovery_path_requests(now); }
  std::vector<Hash16> discovery_path_request_dest_hashes() const { return inner_.discovery_path_request_dest_hashes(); }
  bool add_local_client_dest(InterfaceId c, const Hash16& d) { return inner_.add_local_client_dest(c, d); }
  void remove_local_client_dests(InterfaceId c) { inner_.remove_local_client_dests(c); }
  void set_local_client_known_dest(const Hash16& d, std::uint64_t now) { inner_.set_local_client_known_dest(d, now); }
  std::vector<Hash16> local_client_known_dest_hashes() const { return inner_.local_client_known_dest_hashes(); }
  std::size_t expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age) {
    return inner_.expire_local_client_known_dests(now, max_age);
  }

 private:
  using HashSet32 = std::unordered_set<Hash32, dadezaver_core::memory_storage::HashKeyHasher>;

  Storage(std::filesystem::path dir, StorageOptions options);
  void flush_known_destinations();
  void flush_packet_hashes();

  std::filesystem::path storage_dir_;
  StorageOptions options_;
  dadezaver_core::memory_storage::MemoryStorage inner_;
  file_stores::FileKnownDestinationsStore known_destinations_store_;
  file_stores::FilePacketHashStore packet_hash_store_;
  file_ratchet_store::FileRatchetStore ratchet_store_;
  known_destinations::KnownDestinations known_destinations_;
  HashSet pending_identities_;  // destinations given to set_identity since the last successful save
  HashSet known_ratchet_hashes_;  // destinations with a remembered remote ratchet
  HashSet32 packet_hashes_;
  HashSet32 packet_hashes_prev_;
  std::uint64_t epoch_offset_ms_ = 0;
  bool packet_hashes_dirty_ = false;
  bool known_destinations_dirty_ = false;
};

}  // namespace dadezaver_std::storage
