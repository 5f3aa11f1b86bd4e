#include "dadezaver-core/src/memory_storage.hpp"

#include <algorithm>
#include <random>

namespace dadezaver_core::memory_storage {

namespace {

std::uint64_t age(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

template <typename M>
auto find_ptr(M& m, const typename M::key_type& k) -> decltype(&m.begin()->second) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

template <typename M>
std::optional<typename M::mapped_type> take(M& m, const typename M::key_type& k) {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  auto v = std::move(it->second);
  m.erase(it);
  return v;
}

}  // namespace

const PathEntry* MemoryStorage::get_path(const Hash16& dest) const { return find_ptr(paths_, dest); }
PathEntry* MemoryStorage::get_path_mut(const Hash16& dest) { return find_ptr(paths_, dest); }
void MemoryStorage::set_path(const Hash16& dest, PathEntry entry) { paths_.insert_or_assign(dest, std::move(entry)); }
std::optional<PathEntry> MemoryStorage::remove_path(const Hash16& dest) { return take(paths_, dest); }

std::vector<std::pair<Hash16, PathEntry>> MemoryStorage::path_entries() const {
  return {paths_.begin(), paths_.end()};
}

std::vector<Hash16> MemoryStorage::expire_paths(std::uint64_t now) {
  std::vector<Hash16> out;
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->second.expires_at < now) {
      out.push_back(it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<std::uint64_t> MemoryStorage::earliest_path_expiry() const {
  std::optional<std::uint64_t> m;
  for (const auto& [k, v] : paths_)
    if (!m || v.expires_at < *m) m = v.expires_at;
  return m;
}

std::vector<Hash16> MemoryStorage::remove_paths_for_interface(InterfaceId iface) {
  std::vector<Hash16> out;
  std::erase_if(paths_, [&](const auto& kv) {
    if (kv.second.interface != iface) return false;
    out.push_back(kv.first);
    return true;
  });
  return out;
}

std::optional<PathState> MemoryStorage::get_path_state(const Hash16& dest) const {
  auto p = find_ptr(path_states_, dest);
  return p ? std::optional<PathState>(*p) : std::nullopt;
}
void MemoryStorage::set_path_state(const Hash16& dest, PathState state) { path_states_[dest] = state; }

void MemoryStorage::clean_stale_path_metadata() {
  std::erase_if(path_states_, [&](const auto& kv) { return !paths_.contains(kv.first); });
  std::erase_if(announce_rates_, [&](const auto& kv) { return !paths_.contains(kv.first); });
}

const AnnounceEntry* MemoryStorage::get_announce(const Hash16& dest) const { return find_ptr(announces_, dest); }
AnnounceEntry* MemoryStorage::get_announce_mut(const Hash16& dest) { return find_ptr(announces_, dest); }
void MemoryStorage::set_announce(const Hash16& dest, AnnounceEntry entry) {
  announces_.insert_or_assign(dest, std::move(entry));
}
std::optional<AnnounceEntry> MemoryStorage::remove_announce(const Hash16& dest) { return take(announces_, dest); }
std::vector<Hash16> MemoryStorage::announce_keys() const {
  std::vector<Hash16> out;
  out.reserve(announces_.size());
  for (const auto& [k, v] : announces_) out.push_back(k);
  return out;
}
const dadur_base::Bytes* MemoryStorage::get_announce_cache(const Hash16& dest) const {
  return find_ptr(announce_cache_, dest);
}
void MemoryStorage::set_announce_cache(const Hash16& dest, dadur_base::Bytes bytes) {
  announce_cache_.insert_or_assign(dest, std::move(bytes));
}
void MemoryStorage::clean_announce_cache(const HashSet& keep) {
  std::erase_if(announce_cache_, [&](const auto& kv) { return !paths_.contains(kv.first) && !keep.contains(kv.first); });
}
std::optional<AnnounceRateEntry> MemoryStorage::get_announce_rate(const Hash16& dest) const {
  auto p = find_ptr(announce_rates_, dest);
  return p ? std::optional<AnnounceRateEntry>(*p) : std::nullopt;
}
void MemoryStorage::set_announce_rate(const Hash16& dest, AnnounceRateEntry entry) { announce_rates_[dest] = entry; }
std::vector<std::pair<Hash16, AnnounceRateEntry>> MemoryStorage::announce_rate_entries() const {
  return {announce_rates_.begin(), announce_rates_.end()};
}

const ReverseEntry* MemoryStorage::get_reverse(const Hash16& key) const { return find_ptr(reverses_, key); }
void MemoryStorage::set_reverse(const Hash16& key, ReverseEntry entry) { reverses_[key] = entry; }
std::optional<ReverseEntry> MemoryStorage::remove_reverse(const Hash16& key) { return take(reverses_, key); }
std::size_t MemoryStorage::expire_reverses(std::uint64_t now, std::uint64_t max_age) {
  return std::erase_if(reverses_, [&](const auto& kv) { return age(now, kv.second.timestamp) > max_age; });
}
void MemoryStorage::remove_reverse_entries_for_interface(InterfaceId iface) {
  std::erase_if(reverses_, [&](const auto& kv) {
    return kv.second.receiving_interface == iface || kv.second.outbound_interface == iface;
  });
}

const LinkEntry* MemoryStorage::get_link_entry(const Hash16& link_id) const { return find_ptr(links_, link_id); }
LinkEntry* MemoryStorage::get_link_entry_mut(const Hash16& link_id) { return find_ptr(links_, link_id); }
void MemoryStorage::set_link_entry(const Hash16& link_id, LinkEntry entry) {
  links_.insert_or_assign(link_id, std::move(entry));
}

std::vector<ExpiredLink> MemoryStorage::expire_link_entries(std::uint64_t now, std::uint64_t link_timeout) {
  std::vector<ExpiredLink> out;
  for (auto it = links_.begin(); it != links_.end();) {
    const auto& e = it->second;
    const bool expired = e.validated ? age(now, e.timestamp) > link_timeout : e.proof_deadline < now;
    if (expired) {
      out.emplace_back(it->first, std::move(it->second));
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<std::uint64_t> MemoryStorage::earliest_link_deadline(std::uint64_t link_timeout) const {
  std::optional<std::uint64_t> m;
  for (const auto& [k, e] : links_) {
    const std::uint64_t d = e.validated ? sat_add(e.timestamp, link_timeout) : e.proof_deadline;
    if (!m || d < *m) m = d;
  }
  return m;
}

std::vector<ExpiredLink> MemoryStorage::remove_link_entries_for_interface(InterfaceId iface) {
  std::vector<ExpiredLink> out;
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second.outbound_interface == iface || it->second.receiving_interface == iface) {
      out.emplace_back(it->first, std::move(it->second));
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

const ReceiptEntry* MemoryStorage::get_receipt(const Hash16& key) const { return find_ptr(receipts_, key); }
void MemoryStorage::set_receipt(const Hash16& key, ReceiptEntry entry) { receipts_[key] = entry; }
std::vector<ReceiptEntry> MemoryStorage::expire_receipts(std::uint64_t now) {
  std::vector<ReceiptEntry> out;
  for (auto it = receipts_.begin(); it != receipts_.end();) {
    if (!it->second.delivered && age(now, it->second.sent_at) > it->second.timeout) {
      out.push_back(it->second);
      it = receipts_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}
std::optional<std::uint64_t> MemoryStorage::earliest_receipt_deadline() const {
  std::optional<std::uint64_t> m;
  for (const auto& [k, r] : receipts_) {
    if (r.delivered) continue;
    const std::uint64_t d = sat_add(r.sent_at, r.timeout);
    if (!m || d < *m) m = d;
  }
  return m;
}

std::uint64_t random_table_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

bool PacketHashSet::contains(const Hash32& h) const {
  if (keys_.empty()) return false;
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t i = hasher_(h) & mask;; i = (i + 1) & mask) {
    if (!used_[i]) return false;
    if (keys_[i] == h) return true;
  }
}

void PacketHashSet::insert(const Hash32& h) {
  if ((size_ + 1) * 2 > keys_.size()) grow();
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t i = hasher_(h) & mask;; i = (i + 1) & mask) {
    if (!used_[i]) {
      used_[i] = 1;
      keys_[i] = h;
      ++size_;
      return;
    }
    if (keys_[i] == h) return;
  }
}

void PacketHashSet::clear() {
  std::fill(used_.begin(), used_.end(), 0);
  size_ = 0;
}

void PacketHashSet::grow() {
  std::vector<Hash32> old_keys = std::move(keys_);
  std::vector<std::uint8_t> old_used = std::move(used_);
  const std::size_t cap = old_keys.empty() ? 1024 : old_keys.size() * 2;
  keys_.assign(cap, Hash32{});
  used_.assign(cap, 0);
  size_ = 0;
  for (std::size_t i = 0; i < old_keys.size(); ++i)
    if (old_used[i]) insert(old_keys[i]);
}

// Two generations: once the current one holds more than half of the limit it becomes the
// previous one and the old previous one is dropped, so between half and all of the limit's
// most recent hashes are remembered.
void MemoryStorage::add_packet_hash(const Hash32& hash) {
  hashes_current_.insert(hash);
  if (hashes_current_.size() > packet_hash_limit_ / 2) {
    std::swap(hashes_previous_, hashes_current_);
    hashes_current_.clear();  // keeps its buckets
  }
}
bool MemoryStorage::has_packet_hash(const Hash32& hash) const {
  return hashes_current_.contains(hash) || hashes_previous_.contains(hash);
}

void MemoryStorage::set_identity(const Hash16& dest, const identity::Identity& id) {
  if (auto it = identities_.find(dest); it != identities_.end()) {
    it->second = id;
    return;
  }
  if (identities_.size() >= identity_limit_ && !identities_.empty()) identities_.erase(identities_.begin());
  identities_.emplace(dest, id);
}
const identity::Identity* MemoryStorage::get_identity(const Hash16& dest) const { return find_ptr(identities_, dest); }

void MemoryStorage::remember_known_ratchet(const Hash16& dest, const std::array<std::uint8_t, 32>& ratchet,
                                           std::uint64_t now) {
  known_ratchets_[dest] = KnownRatchet{ratchet, now};
}
std::optional<KnownRatchet> MemoryStorage::get_known_ratchet(const Hash16& dest) const {
  auto p = find_ptr(known_ratchets_, dest);
  return p ? std::optional<KnownRatchet>(*p) : std::nullopt;
}
std::size_t MemoryStorage::expire_known_ratchets(std::uint64_t now, std::uint64_t max_age) {
  return std::erase_if(known_ratchets_, [&](const auto& kv) { return age(now, kv.second.received_at) >= max_age; });
}
void MemoryStorage::store_dest_ratchet_keys(const Hash16& dest, dadur_base::Bytes bytes) {
  own_ratchet_keys_.insert_or_assign(dest, std::move(bytes));
}
std::optional<dadur_base::Bytes> MemoryStorage::load_dest_ratchet_keys(const Hash16& dest) const {
  auto p = find_ptr(own_ratchet_keys_, dest);
  return p ? std::optional<dadur_base::Bytes>(*p) : std::nullopt;
}

std::optional<std::uint64_t> MemoryStorage::get_path_request_time(const Hash16& dest) const {
  auto p = find_ptr(path_request_times_, dest);
  return p ? std::optional<std::uint64_t>(*p) : std::nullopt;
}
void MemoryStorage::set_path_request_time(const Hash16& dest, std::uint64_t now) { path_request_times_[dest] = now; }

bool MemoryStorage::check_path_request_tag(const Hash32& key) {
  if (path_request_tags_.contains(key)) return true;
  path_request_tag_fifo_.push_back(key);
  path_request_tags_.insert(key);
  while (path_request_tag_fifo_.size() > PATH_REQUEST_TAG_LIMIT) {
    path_request_tags_.erase(path_request_tag_fifo_.front());
    path_request_tag_fifo_.pop_front();
  }
  return false;
}

std::optional<DiscoveryPathRequest> MemoryStorage::get_discovery_path_request(const Hash16& dest) const {
  auto p = find_ptr(discovery_requests_, dest);
  return p ? std::optional<DiscoveryPathRequest>(*p) : std::nullopt;
}
void MemoryStorage::set_discovery_path_request(const Hash16& dest, InterfaceId requesting, std::uint64_t expires_at) {
  discovery_requests_.try_emplace(dest, DiscoveryPathRequest{requesting, expires_at});
}
void MemoryStorage::remove_discovery_path_request(const Hash16& dest) { discovery_requests_.erase(dest); }
std::size_t MemoryStorage::expire_discovery_path_requests(std::uint64_t now) {
  return std::erase_if(discovery_requests_, [&](const auto& kv) { return kv.second.expires_at <= now; });
}
std::vector<Hash16> MemoryStorage::discovery_path_request_dest_hashes() const {
  std::vector<Hash16> out;
  for (const auto& [k, v] : discovery_requests_) out.push_back(k);
  return out;
}

bool MemoryStorage::add_local_client_dest(InterfaceId client, const Hash16& dest) {
  return local_client_dests_[client].insert(dest).second;
}
void MemoryStorage::remove_local_client_dests(InterfaceId client) { local_client_dests_.erase(client); }
void MemoryStorage::set_local_client_known_dest(const Hash16& dest, std::uint64_t now) {
  local_client_known_dests_[dest] = now;
}
std::vector<Hash16> MemoryStorage::local_client_known_dest_hashes() const {
  std::vector<Hash16> out;
  for (const auto& [k, v] : local_client_known_dests_) out.push_back(k);
  return out;
}
std::size_t MemoryStorage::expire_local_client_known_dests(std::uint64_t now, std::uint64_t max_age) {
  return std::erase_if(local_client_known_dests_, [&](const auto& kv) { return age(now, kv.second) >= max_age; });
}

}  // namespace dadezaver_core::memory_storage
