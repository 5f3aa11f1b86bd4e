// The clock and storage behind the node engine, seen through abstract interfaces so that the
// engine compiles once: the driver hands in its own clock and persistent storage, tests a
// manual clock and MemoryStorage. `ClockHandle` and `StorageHandle` are the concrete types the
// engine's transport is instantiated with; they forward every call to the interface.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/identity.hpp"
#include "dadezaver-core/src/storage_types.hpp"
#include "dadezaver-core/src/traits.hpp"

namespace dadezaver_core::node {

using storage_types::AnnounceEntry;
using storage_types::AnnounceRateEntry;
using storage_types::DiscoveryPathRequest;
using storage_types::ExpiredLink;
using storage_types::Hash16;
using storage_types::Hash32;
using storage_types::HashSet;
using storage_types::KnownRatchet;
using storage_types::LinkEntry;
using storage_types::PathEntry;
using storage_types::PathState;
using storage_types::ReceiptEntry;
using storage_types::ReverseEntry;
using transport::InterfaceId;

// Milliseconds on a monotonic clock, never decreasing.
class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  virtual std::uint64_t now_ms() const = 0;
};

// Every table operation of the transport and the node (the operations of MemoryStorage).
class StorageInterface {
 public:
  virtual ~StorageInterface() = default;

  virtual const PathEntry* get_path(const Hash16& dest) const = 0;
  virtual PathEntry* get_path_mut(const Hash16& dest) = 0;
  virtual void set_path(const Hash16& dest, PathEntry entry) = 0;
  virtual std::optional<PathEntry> remove_path(const Hash16& dest) = 0;
  virtual std::vector<std::pair<Hash16, PathEntry>> path_entries() const = 0;
  virtual std::vector<Hash16> expire_paths(std::uint64_t now) = 0;
  virtual std::optional<std::uint64_t> earliest_path_expiry() const = 0;
  virtual std::vector<Hash16> remove_paths_for_interface(InterfaceId iface) = 0;
  virtual std::size_t path_count() const = 0;
  virtual std::optional<PathState> get_path_state(const Hash16& dest) const = 0;
  virtual void set_path_state(const Hash16& dest, PathState state) = 0;
  virtual void clean_stale_path_metadata() = 0;

  virtual const AnnounceEntry* get_announce(const Hash16& dest) const = 0;
  virtual AnnounceEntry* get_announce_mut(const Hash16& dest) = 0;
  virtual void set_announce(const Hash16& dest, AnnounceEntry entry) = 0;
  virtual std::optional<AnnounceEntry> remove_announce(const Hash16& dest) = 0;
  virtual std::vector<Hash16> announce_keys() const = 0;
  virtual const dadur_base::Bytes* get_announce_cache(const Hash16& dest) const = 0;
  virtual void set_announce_cache(const Hash16& dest, dadur_base::Bytes bytes) = 0;
  virtual void clean_announce_cache(const HashSet& keep) = 0;
  virtual std::optional<AnnounceRateEntry> get_announce_rate(const Hash16& dest) const = 0;
  virtual void set_announce_rate(const Hash16& dest, AnnounceRateEntry entry) = 0;
  virtual std::vector<std::pair<Hash16, AnnounceRateEntry>> announce_rate_entries() const = 0;

  virtual const ReverseEntry* get_reverse(const Hash16& key) const = 0;
  virtual void set_reverse(const Hash16& key, ReverseEntry entry) = 0;
  virtual std::optional<ReverseEntry> remove_reverse(const Hash16& key) = 0;
  virtual std::size_t expire_reverses(std::uint64_t now, std::uint64_t max_age) = 0;
  virtual void remove_reverse_entries_for_interface(InterfaceId iface) = 0;
  virtual const LinkEntry* get_link_entry(const Hash16& link_id) const = 0;
  virtual LinkEntry* get_link_entry_mut(const Hash16& link_id) = 0;
  virtual void set_link_entry(const Hash16& link_id, LinkEntry entry) = 0;
  virtual std::vector<ExpiredLink> expire_link_entries(std::uint64_t now, std::uint64_t link_timeout) = 0;
  virtual std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t link_timeout) const = 0;
  virtual std::vector<ExpiredLink> remove_link_entries_for_interface(InterfaceId iface) = 0;
  virtual const ReceiptEntry* get_receipt(const Hash16& key) const = 0;
  virtual void set_receipt(const Hash16& key, ReceiptEntry entry) = 0;
  virtual std::vector<ReceiptEntry> expire_receipts(std::uint64_t now) = 0;
  virtual std::optional<std::uint64_t> earliest_receipt_deadline() const = 0;

  virtual void add_packet_hash(const Hash32& hash) = 0;
  virtual bool has_packet_hash(const Hash32& hash) const = 0;
  virtual void set_identity(const Hash16& dest, const identity::Identity& id) = 0;
  virtual const identity::Identity* get_identity(const Hash16& dest) const = 0;
  virtual void remember_known_ratchet(const Hash16& dest, const std::array<std::uint8_t, 32>& ratchet,
                                      std::uint64_t now) = 0;
  virtual std::optional<KnownRatchet> get_known_ratchet(const Hash16& dest) const = 0;
  virtual std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age) = 0;
  virtual void store_dest_ratchet_keys(const Hash16& dest, dadur_base::Bytes bytes) = 0;
  virtual std::optional<dadur_base::Bytes> load_dest_ratchet_keys(const Hash16& dest) const = 0;
  virtual void flush() = 0;

  virtual std::optional<std::uint64_t> get_path_request_time(const Hash16& dest) const = 0;
  virtual void set_path_request_time(const Hash16& dest, std::uint64_t now) = 0;
  virtual bool check_path_request_tag(const Hash32& key) = 0;
  virtual std::optional<DiscoveryPathRequest> get_discovery_path_request(const Hash16& dest) const = 0;
  virtual void set_discovery_path_request(const Hash16& dest, InterfaceId requesting, std::uint64_t expires_at) = 0;
  virtual void remove_discovery_path_request(const Hash16& dest) = 0;
  virtual std::size_t expire_discovery_path_requests(std::uint64_t now) = 0;
  virtual std::vector<Hash16> discovery_path_request_dest_hashes() const = 0;
  virtual bool add_local_client_dest(InterfaceId client, const Hash16& dest) = 0;
  virtual void remove_local_client_dests(InterfaceId client) = 0;
  virtual void set_local_client_known_dest(const Hash16& dest, std::uint64_t now) = 0;
  virtual std::vector<Hash16> local_client_known_dest_hashes() const = 0;
  virtual std::size_t expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age) = 0;
};

// Adapts any clock with now_ms().
template <traits::Clock C>
class ClockModel final : public ClockInterface {
 public:
  explicit ClockModel(C clock) : clock_(std::move(clock)) {}
  std::uint64_t now_ms() const override { return static_cast<std::uint64_t>(clock_.now_ms()); }
  const C& inner() const { return clock_; }

 private:
  C clock_;
};

// Adapts a storage with the operations of MemoryStorage (the driver's persistent storage, or
// MemoryStorage itself).
template <typename S>
class StorageModel final : public StorageInterface {
 public:
  explicit StorageModel(S storage) : s_(std::move(storage)) {}
  S& inner() { return s_; }
  const S& inner() const { return s_; }

  const PathEntry* get_path(const Hash16& d) const override { return s_.get_path(d); }
  PathEntry* get_path_mut(const Hash16& d) override { return s_.get_path_mut(d); }
  void set_path(const Hash16& d, PathEntry e) override { s_.set_path(d, std::move(e)); }
  std::optional<PathEntry> remove_path(const Hash16& d) override { return s_.remove_path(d); }
  std::vector<std::pair<Hash16, PathEntry>> path_entries() const override { return s_.path_entries(); }
  std::vector<Hash16> expire_paths(std::uint64_t now) override { return s_.expire_paths(now); }
  std::optional<std::uint64_t> earliest_path_expiry() const override { return s_.earliest_path_expiry(); }
  std::vector<Hash16> remove_paths_for_interface(InterfaceId i) override { return s_.remove_paths_for_interface(i); }
  std::size_t path_count() const override { return s_.path_count(); }
  std::optional<PathState> get_path_state(const Hash16& d) const override { return s_.get_path_state(d); }
  void set_path_state(const Hash16& d, PathState st) override { s_.set_path_state(d, st); }
  void clean_stale_path_metadata() override { s_.clean_stale_path_metadata(); }

  const AnnounceEntry* get_announce(const Hash16& d) const override { return s_.get_announce(d); }
  AnnounceEntry* get_announce_mut(const Hash16& d) override { return s_.get_announce_mut(d); }
  void set_announce(const Hash16& d, AnnounceEntry e) override { s_.set_announce(d, std::move(e)); }
  std::optional<AnnounceEntry> remove_announce(const Hash16& d) override { return s_.remove_announce(d); }
  std::vector<Hash16> announce_keys() const override { return s_.announce_keys(); }
  const dadur_base::Bytes* get_announce_cache(const Hash16& d) const override { return s_.get_announce_cache(d); }
  void set_announce_cache(const Hash16& d, dadur_base::Bytes b) override { s_.set_announce_cache(d, std::move(b)); }
  void clean_announce_cache(const HashSet& keep) override { s_.clean_announce_cache(keep); }
  std::optional<AnnounceRateEntry> get_announce_rate(const Hash16& d) const override {
    return s_.get_announce_rate(d);
  }
  void set_announce_rate(const Hash16& d, AnnounceRateEntry e) override { s_.set_announce_rate(d, e); }
  std::vector<std::pair<Hash16, AnnounceRateEntry>> announce_rate_entries() const override {
    return s_.announce_rate_entries();
  }

  const ReverseEntry* get_reverse(const Hash16& k) const override { return s_.get_reverse(k); }
  void set_reverse(const Hash16& k, ReverseEntry e) override { s_.set_reverse(k, e); }
  std::optional<ReverseEntry> remove_reverse(const Hash16& k) override { return s_.remove_reverse(k); }
  std::size_t expire_reverses(std::uint64_t now, std::uint64_t max_age) override {
    return s_.expire_reverses(now, max_age);
  }
  void remove_reverse_entries_for_interface(InterfaceId i) override { s_.remove_reverse_entries_for_interface(i); }
  const LinkEntry* get_link_entry(const Hash16& l) const override { return s_.get_link_entry(l); }
  LinkEntry* get_link_entry_mut(const Hash16& l) override { return s_.get_link_entry_mut(l); }
  void set_link_entry(const Hash16& l, LinkEntry e) override { s_.set_link_entry(l, std::move(e)); }
  std::vector<ExpiredLink> expire_link_entries(std::uint64_t now, std::uint64_t timeout) override {
    return s_.expire_link_entries(now, timeout);
  }
  std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t timeout) const override {
    return s_.earliest_link_deadline(timeout);
  }
  std::vector<ExpiredLink> remove_link_entries_for_interface(InterfaceId i) override {
    return s_.remove_link_entries_for_interface(i);
  }
  const ReceiptEntry* get_receipt(const Hash16& k) const override { return s_.get_receipt(k); }
  void set_receipt(const Hash16& k, ReceiptEntry e) override { s_.set_receipt(k, e); }
  std::vector<ReceiptEntry> expire_receipts(std::uint64_t now) override { return s_.expire_receipts(now); }
  std::optional<std::uint64_t> earliest_receipt_deadline() const override { return s_.earliest_receipt_deadline(); }

  void add_packet_hash(const Hash32& h) override { s_.add_packet_hash(h); }
  bool has_packet_hash(const Hash32& h) const override { return s_.has_packet_hash(h); }
  void set_identity(const Hash16& d, const identity::Identity& id) override { s_.set_identity(d, id); }
  const identity::Identity* get_identity(const Hash16& d) const override { return s_.get_identity(d); }
  void remember_known_ratchet(const Hash16& d, const std::array<std::uint8_t, 32>& r, std::uint64_t now) override {
    s_.remember_known_ratchet(d, r, now);
  }
  std::optional<KnownRatchet> get_known_ratchet(const Hash16& d) const override { return s_.get_known_ratchet(d); }
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age) override {
    return s_.expire_known_ratchets(now, max_age);
  }
  void store_dest_ratchet_keys(const Hash16& d, dadur_base::Bytes b) override {
    s_.store_dest_ratchet_keys(d, std::move(b));
  }
  std::optional<dadur_base::Bytes> load_dest_ratchet_keys(const Hash16& d) const override {
    return s_.load_dest_ratchet_keys(d);
  }
  void flush() override { s_.flush(); }

  std::optional<std::uint64_t> get_path_request_time(const Hash16& d) const override {
    return s_.get_path_request_time(d);
  }
  void set_path_request_time(const Hash16& d, std::uint64_t now) override { s_.set_path_request_time(d, now); }
  bool check_path_request_tag(const Hash32& k) override { return s_.check_path_request_tag(k); }
  std::optional<DiscoveryPathRequest> get_discovery_path_request(const Hash16& d) const override {
    return s_.get_discovery_path_request(d);
  }
  void set_discovery_path_request(const Hash16& d, InterfaceId r, std::uint64_t expires_at) override {
    s_.set_discovery_path_request(d, r, expires_at);
  }
  void remove_discovery_path_request(const Hash16& d) override { s_.remove_discovery_path_request(d); }
  std::size_t expire_discovery_path_requests(std::uint64_t now) override {
    return s_.expire_discovery_path_requests(now);
  }
  std::vector<Hash16> discovery_path_request_dest_hashes() const override {
    return s_.discovery_path_request_dest_hashes();
  }
  bool add_local_client_dest(InterfaceId c, const Hash16& d) override { return s_.add_local_client_dest(c, d); }
  void remove_local_client_dests(InterfaceId c) override { s_.remove_local_client_dests(c); }
  void set_local_client_known_dest(const Hash16& d, std::uint64_t now) override {
    s_.set_local_client_known_dest(d, now);
  }
  std::vector<Hash16> local_client_known_dest_hashes() const override { return s_.local_client_known_dest_hashes(); }
  std::size_t expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age) override {
    return s_.expire_local_client_known_dests(now, max_age);
  }

 private:
  S s_;
};

// The clock the engine's transport holds: a shared reference to a ClockInterface.
class ClockHandle {
 public:
  explicit ClockHandle(std::shared_ptr<const ClockInterface> clock) : clock_(std::move(clock)) {}
  template <traits::Clock C>
    requires(!std::same_as<std::remove_cvref_t<C>, ClockHandle>)
  static ClockHandle of(C clock) {
    return ClockHandle(std::make_shared<ClockModel<C>>(std::move(clock)));
  }
  std::uint64_t now_ms() const { return clock_->now_ms(); }
  const ClockInterface& get() const { return *clock_; }

 private:
  std::shared_ptr<const ClockInterface> clock_;
};

// The storage the engine's transport holds: owns a StorageInterface and forwards to it.
class StorageHandle {
 public:
  explicit StorageHandle(std::unique_ptr<StorageInterface> storage) : s_(std::move(storage)) {}
  template <typename S>
    requires(!std::same_as<std::remove_cvref_t<S>, StorageHandle>)
  static StorageHandle of(S storage) {
    return StorageHandle(std::make_unique<StorageModel<S>>(std::move(storage)));
  }

  StorageInterface& get() { return *s_; }
  const StorageInterface& get() const { return *s_; }
  // The storage handed in with `of`, or null when it was of another type.
  template <typename S>
  S* as() {
    auto* m = dynamic_cast<StorageModel<S>*>(s_.get());
    return m ? &m->inner() : nullptr;
  }
  template <typename S>
  const S* as() const {
    auto* m = dynamic_cast<const StorageModel<S>*>(s_.get());
    return m ? &m->inner() : nullptr;
  }

  const PathEntry* get_path(const Hash16& d) const { return s_->get_path(d); }
  PathEntry* get_path_mut(const Hash16& d) { return s_->get_path_mut(d); }
  void set_path(const Hash16& d, PathEntry e) { s_->set_path(d, std::move(e)); }
  std::optional<PathEntry> remove_path(const Hash16& d) { return s_->remove_path(d); }
  std::vector<std::pair<Hash16, PathEntry>> path_entries() const { return s_->path_entries(); }
  std::vector<Hash16> expire_paths(std::uint64_t now) { return s_->expire_paths(now); }
  std::optional<std::uint64_t> earliest_path_expiry() const { return s_->earliest_path_expiry(); }
  std::vector<Hash16> remove_paths_for_interface(InterfaceId i) { return s_->remove_paths_for_interface(i); }
  std::size_t path_count() const { return s_->path_count(); }
  std::optional<PathState> get_path_state(const Hash16& d) const { return s_->get_path_state(d); }
  void set_path_state(const Hash16& d, PathState st) { s_->set_path_state(d, st); }
  void clean_stale_path_metadata() { s_->clean_stale_path_metadata(); }

  const AnnounceEntry* get_announce(const Hash16& d) const { return s_->get_announce(d); }
  AnnounceEntry* get_announce_mut(const Hash16& d) { return s_->get_announce_mut(d); }
  void set_announce(const Hash16& d, AnnounceEntry e) { s_->set_announce(d, std::move(e)); }
  std::optional<AnnounceEntry> remove_announce(const Hash16& d) { return s_->remove_announce(d); }
  std::vector<Hash16> announce_keys() const { return s_->announce_keys(); }
  const dadur_base::Bytes* get_announce_cache(const Hash16& d) const { return s_->get_announce_cache(d); }
  void set_announce_cache(const Hash16& d, dadur_base::Bytes b) { s_->set_announce_cache(d, std::move(b)); }
  void clean_announce_cache(const HashSet& keep) { s_->clean_announce_cache(keep); }
  std::optional<AnnounceRateEntry> get_announce_rate(const Hash16& d) const { return s_->get_announce_rate(d); }
  void set_announce_rate(const Hash16& d, AnnounceRateEntry e) { s_->set_announce_rate(d, e); }
  std::vector<std::pair<Hash16, AnnounceRateEntry>> announce_rate_entries() const {
    return s_->announce_rate_entries();
  }

  const ReverseEntry* get_reverse(const Hash16& k) const { return s_->get_reverse(k); }
  void set_reverse(const Hash16& k, ReverseEntry e) { s_->set_reverse(k, e); }
  std::optional<ReverseEntry> remove_reverse(const Hash16& k) { return s_->remove_reverse(k); }
  std::size_t expire_reverses(std::uint64_t now, std::uint64_t max_age) { return s_->expire_reverses(now, max_age); }
  void remove_reverse_entries_for_interface(InterfaceId i) { s_->remove_reverse_entries_for_interface(i); }
  const LinkEntry* get_link_entry(const Hash16& l) const { return s_->get_link_entry(l); }
  LinkEntry* get_link_entry_mut(const Hash16& l) { return s_->get_link_entry_mut(l); }
  void set_link_entry(const Hash16& l, LinkEntry e) { s_->set_link_entry(l, std::move(e)); }
  std::vector<ExpiredLink> expire_link_entries(std::uint64_t now, std::uint64_t timeout) {
    return s_->expire_link_entries(now, timeout);
  }
  std::optional<std::uint64_t> earliest_link_deadline(std::uint64_t timeout) const {
    return s_->earliest_link_deadline(timeout);
  }
  std::vector<ExpiredLink> remove_link_entries_for_interface(InterfaceId i) {
    return s_->remove_link_entries_for_interface(i);
  }
  const ReceiptEntry* get_receipt(const Hash16& k) const { return s_->get_receipt(k); }
  void set_receipt(const Hash16& k, ReceiptEntry e) { s_->set_receipt(k, e); }
  std::vector<ReceiptEntry> expire_receipts(std::uint64_t now) { return s_->expire_receipts(now); }
  std::optional<std::uint64_t> earliest_receipt_deadline() const { return s_->earliest_receipt_deadline(); }

  void add_packet_hash(const Hash32& h) { s_->add_packet_hash(h); }
  bool has_packet_hash(const Hash32& h) const { return s_->has_packet_hash(h); }
  void set_identity(const Hash16& d, const identity::Identity& id) { s_->set_identity(d, id); }
  const identity::Identity* get_identity(const Hash16& d) const { return s_->get_identity(d); }
  void remember_known_ratchet(const Hash16& d, const std::array<std::uint8_t, 32>& r, std::uint64_t now) {
    s_->remember_known_ratchet(d, r, now);
  }
  std::optional<KnownRatchet> get_known_ratchet(const Hash16& d) const { return s_->get_known_ratchet(d); }
  std::size_t expire_known_ratchets(std::uint64_t now, std::uint64_t max_age) {
    return s_->expire_known_ratchets(now, max_age);
  }
  void store_dest_ratchet_keys(const Hash16& d, dadur_base::Bytes b) { s_->store_dest_ratchet_keys(d, std::move(b)); }
  std::optional<dadur_base::Bytes> load_dest_ratchet_keys(const Hash16& d) const {
    return s_->load_dest_ratchet_keys(d);
  }
  void flush() { s_->flush(); }

  std::optional<std::uint64_t> get_path_request_time(const Hash16& d) const { return s_->get_path_request_time(d); }
  void set_path_request_time(const Hash16& d, std::uint64_t now) { s_->set_path_request_time(d, now); }
  bool check_path_request_tag(const Hash32& k) { return s_->check_path_request_tag(k); }
  std::optional<DiscoveryPathRequest> get_discovery_path_request(const Hash16& d) const {
    return s_->get_discovery_path_request(d);
  }
  void set_discovery_path_request(const Hash16& d, InterfaceId r, std::uint64_t expires_at) {
    s_->set_discovery_path_request(d, r, expires_at);
  }
  void remove_discovery_path_request(const Hash16& d) { s_->remove_discovery_path_request(d); }
  std::size_t expire_discovery_path_requests(std::uint64_t now) { return s_->expire_discovery_path_requests(now); }
  std::vector<Hash16> discovery_path_request_dest_hashes() const { return s_->discovery_path_request_dest_hashes(); }
  bool add_local_client_dest(InterfaceId c, const Hash16& d) { return s_->add_local_client_dest(c, d); }
  void remove_local_client_dests(InterfaceId c) { s_->remove_local_client_dests(c); }
  void set_local_client_known_dest(const Hash16& d, std::uint64_t now) { s_->set_local_client_known_dest(d, now); }
  std::vector<Hash16> local_client_known_dest_hashes() const { return s_->local_client_known_dest_hashes(); }
  std::size_t expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age) {
    return s_->expire_local_client_known_dests(now, max_age);
  }

 private:
  std::unique_ptr<StorageInterface> s_;
};

static_assert(traits::Clock<ClockHandle>);
static_assert(traits::Storage<StorageHandle>);

}  // namespace dadezaver_core::node
