#include "dadezaver-std/src/storage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadezaver-std/src/packet_hashlist.hpp"

namespace dadezaver_std::storage {

namespace {

constexpr const char* TARGET = "dadezaver_std::storage";

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

double wall_clock_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

// Wall-clock seconds to a node-clock millisecond, floored at 0.
std::uint64_t seconds_to_node_ms(double received, std::uint64_t epoch_offset_ms) {
  std::uint64_t ms = 0;
  const double scaled = received * 1000.0;
  if (std::isnan(scaled) || scaled <= 0) {
    ms = 0;
  } else if (scaled >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    ms = std::numeric_limits<std::uint64_t>::max();
  } else {
    ms = static_cast<std::uint64_t>(scaled);
  }
  return ms > epoch_offset_ms ? ms - epoch_offset_ms : 0;
}

}  // namespace

Storage::Storage(std::filesystem::path dir, StorageOptions options)
    : storage_dir_(dir),
      options_(options),
      known_destinations_store_(dir),
      packet_hash_store_(dir),
      ratchet_store_(dir) {}

std::expected<Storage, error::Error> Storage::create(const std::filesystem::path& storage_dir, StorageOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(storage_dir, ec);
  if (ec) {
    return std::unexpected(error::Error::storage(
        fmt::format("Failed to create storage dir: {}", dadur_base::secret_file::os_error_text(ec))));
  }
  Storage s(storage_dir, options);

  if (auto known = s.known_destinations_store_.load_all(); !known) {
    dadur_base::log::warn(TARGET, fmt::format("Failed to load known_destinations: {}", known.error().to_string()));
  } else {
    if (!known->empty()) {
      dadur_base::log::info(TARGET, fmt::format("Loaded {} known destinations from storage", known->size()));
    }
    for (const auto& [hash, entry] : *known) {
      auto id = dadezaver_core::identity::Identity::from_public_key_bytes(
          dadur_base::ByteView(entry.public_key.data(), entry.public_key.size()));
      if (id) s.inner_.set_identity(hash, *id);
    }
    s.known_destinations_ = std::move(*known);
  }

  if (auto hashes = s.packet_hash_store_.load_all(); !hashes) {
    dadur_base::log::warn(TARGET, fmt::format("Failed to load packet_hashlist: {}", hashes.error().to_string()));
  } else {
    if (!hashes->empty()) {
      dadur_base::log::info(TARGET, fmt::format("Loaded {} packet hashes from storage", hashes->size()));
    }
    s.packet_hashes_.insert(hashes->begin(), hashes->end());
  }

  s.epoch_offset_ms_ = wall_clock_ms();

  if (auto ratchets = s.ratchet_store_.load_known_ratchets()) {
    for (const auto& rec : *ratchets) {
      s.inner_.remember_known_ratchet(rec.destination, rec.ratchet, seconds_to_node_ms(rec.received, s.epoch_offset_ms_));
      s.known_ratchet_hashes_.insert(rec.destination);
    }
  }
  if (auto keys = s.ratchet_store_.load_dest_ratchet_keys()) {
    for (auto& [hash, bytes] : *keys) s.inner_.store_dest_ratchet_keys(hash, std::move(bytes));
  }
  return s;
}

void Storage::add_packet_hash(const Hash32& hash) {
  packet_hashes_.insert(hash);
  if (packet_hashes_.size() > MAX_PACKET_HASHES / 2) {
    packet_hashes_prev_.clear();
    std::swap(packet_hashes_, packet_hashes_prev_);
  }
  packet_hashes_dirty_ = true;
}

bool Storage::has_packet_hash(const Hash32& hash) const {
  return packet_hashes_.contains(hash) || packet_hashes_prev_.contains(hash);
}

void Storage::set_identity(const Hash16& dest, const dadezaver_core::identity::Identity& id) {
  inner_.set_identity(dest, id);
  pending_identities_.insert(dest);
  known_destinations_dirty_ = true;
}

void Storage::remember_known_ratchet(const Hash16& dest, const std::array<std::uint8_t, 32>& ratchet,
                                     std::uint64_t now) {
  inner_.remember_known_ratchet(dest, ratchet, now);
  known_ratchet_hashes_.insert(dest);
  const std::uint64_t wall_ms =
      now > std::numeric_limits<std::uint64_t>::max() - epoch_offset_ms_ ? std::numeric_limits<std::uint64_t>::max()
                                                                         : now + epoch_offset_ms_;
  const double received = static_cast<double>(wall_ms) / 1000.0;
  if (auto r = ratchet_store_.save_known_ratchet(dest, ratchet, received); !r) {
    dadur_base::log::warn(TARGET, fmt::format("Failed to persist known ratchet: {}", r.error().to_string()));
  }
}

std::size_t Storage::expire_known_ratchets(std::uint64_t now, std::uint64_t max_age) {
  // The same rule the inner table applies, to know which files to delete.
  std::vector<Hash16> expired;
  for (const auto& hash : known_ratchet_hashes_) {
    auto r = inner_.get_known_ratchet(hash);
    if (!r) continue;
    const std::uint64_t age = now > r->received_at ? now - r->received_at : 0;
    if (age >= max_age) expired.push_back(hash);
  }
  const std::size_t count = inner_.expire_known_ratchets(now, max_age);
  for (const auto& hash : expired) {
    ratchet_store_.delete_known_ratchet(hash);
    known_ratchet_hashes_.erase(hash);
  }
  return count;
}

void Storage::store_dest_ratchet_keys(const Hash16& dest, dadur_base::Bytes bytes) {
  if (auto r = ratchet_store_.save_dest_ratchet_keys(dest, bytes); !r) {
    dadur_base::log::warn(TARGET, fmt::format("Failed to persist ratchet keys: {}", r.error().to_string()));
  }
  inner_.store_dest_ratchet_keys(dest, std::move(bytes));
}

void Storage::flush() {
  if (!known_destinations_dirty_ && !packet_hashes_dirty_) {
    dadur_base::log::debug(TARGET, "Flush skipped — nothing dirty");
    return;
  }
  if (known_destinations_dirty_) flush_known_destinations();
  if (packet_hashes_dirty_) flush_packet_hashes();
}

void Storage::flush_known_destinations() {
  const double now = wall_clock_secs();
  // Refresh every identity the inner table holds: each came either from the file at start
  // (so it is in the map) or through set_identity (so it is pending).
  HashSet in_memory;
  auto refresh = [&](const Hash16& hash) {
    const auto* id = inner_.get_identity(hash);
    if (id == nullptr) return;
    in_memory.insert(hash);
    auto& entry = known_destinations_[hash];
    entry.timestamp = now;
    entry.public_key = id->public_key_bytes();
  };
  std::vector<Hash16> candidates;
  candidates.reserve(known_destinations_.size() + pending_identities_.size());
  for (const auto& [hash, entry] : known_destinations_) candidates.push_back(hash);
  for (const auto& hash : pending_identities_) candidates.push_back(hash);
  for (const auto& hash : candidates) refresh(hash);

  auto merged = known_destinations_;
  if (auto file = known_destinations_store_.load_all()) {
    for (auto& [hash, entry] : *file) merged.try_emplace(hash, std::move(entry));
  }

  const std::size_t cap = options_.known_destinations_cap;
  if (merged.size() > cap) {
    // Keep what memory holds, then the newest of the rest.
    std::vector<std::pair<double, Hash16>> rest;
    for (const auto& [hash, entry] : merged) {
      if (!in_memory.contains(hash)) rest.emplace_back(entry.timestamp, hash);
    }
    const std::size_t room = cap > in_memory.size() ? cap - in_memory.size() : 0;
    std::size_t dropped = 0;
    if (rest.size() > room) {
      std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t i = room; i < rest.size(); ++i) {
        merged.erase(rest[i].second);
        known_destinations_.erase(rest[i].second);
        ++dropped;
      }
    }
    dadur_base::log::warn(TARGET, fmt::format("Dropped {} known destinations over the cap of {}", dropped, cap),
                          {{"dropped", dropped}, {"cap", cap}});
  }

  if (auto r = known_destinations_store_.save_all(merged); !r) {
    dadur_base::log::error(TARGET, fmt::format("Failed to save known_destinations: {}", r.error().to_string()));
    return;
  }
  known_destinations_dirty_ = false;
  pending_identities_.clear();
  dadur_base::log::debug(TARGET, fmt::format("Saved {} known destinations to storage", merged.size()));
}

void Storage::flush_packet_hashes() {
  std::vector<Hash32> list;
  list.reserve(packet_hashes_.size() + packet_hashes_prev_.size());
  list.insert(list.end(), packet_hashes_.begin(), packet_hashes_.end());
  list.insert(list.end(), packet_hashes_prev_.begin(), packet_hashes_prev_.end());
  auto bytes = packet_hashlist::encode_packet_hashlist(list);
  if (!bytes) {
    dadur_base::log::error(TARGET, fmt::format("Failed to save packet_hashlist: {}", bytes.error().to_string()));
    return;
  }
  if (auto r = atomic_write(packet_hash_store_.path(), *bytes); !r) {
    dadur_base::log::error(TARGET, fmt::format("Failed to save packet_hashlist: {}", r.error().to_string()));
    return;
  }
  packet_hashes_dirty_ = false;
  dadur_base::log::debug(TARGET, fmt::format("Saved {} packet hashes to storage", list.size()));
}

static_assert(dadezaver_core::traits::Storage<Storage>);

}  // namespace dadezaver_std::storage
