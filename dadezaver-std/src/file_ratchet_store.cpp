#include "dadezaver-std/src/file_ratchet_store.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/src/secret_file.hpp"
#include "base/src/utf8.hpp"
#include "dadezaver-std/src/msgpack.hpp"
#include "dadezaver-std/src/storage_files.hpp"

namespace dadezaver_std::file_ratchet_store {

namespace {

std::string file_name(const Hash16& h) { return storage::hex_encode(dadur_base::ByteView(h.data(), h.size())); }

// The destination hash a directory entry is named after; nothing for a foreign name.
std::optional<Hash16> name_to_hash(const std::filesystem::directory_entry& entry, bool skip_out) {
  const std::string name = entry.path().filename().string();
  if (!dadur_base::utf8::is_valid(name)) return std::nullopt;
  if (name.ends_with(".tmp") || (skip_out && name.ends_with(".out")) || name.size() % 2 != 0) return std::nullopt;
  auto bytes = storage::hex_decode(name);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Hash16 h{};
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

std::optional<KnownRatchetRecord> parse_known_ratchet(dadur_base::ByteView content) {
  auto value = msgpack::decode(content);
  if (!value) return std::nullopt;
  const auto* map = std::get_if<msgpack::Map>(&value->v);
  if (map == nullptr || map->empty()) return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> ratchet;
  std::optional<double> received;
  bool ratchet_seen = false;
  bool received_seen = false;
  for (const auto& [k, v] : *map) {
    const auto* key = std::get_if<msgpack::Str>(&k.v);
    if (key == nullptr) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(key->bytes.data()), key->bytes.size());
    if (!dadur_base::utf8::is_valid(name)) return std::nullopt;
    if (name == "ratchet") {
      ratchet_seen = true;
      ratchet.reset();
      if (const auto* b = msgpack::bytes_of(v); b != nullptr && b->size() == 32) {
        ratchet.emplace();
        std::copy(b->begin(), b->end(), ratchet->begin());
      }
    } else if (name == "received") {
      received_seen = true;
      received = msgpack::number_of(v);
    }
  }
  if (!ratchet_seen || !received_seen || !ratchet || !received) return std::nullopt;
  KnownRatchetRecord rec;
  rec.ratchet = *ratchet;
  rec.received = *received;
  return rec;
}

}  // namespace

dadur_base::Bytes FileRatchetStore::encode_known_ratchet(const std::array<std::uint8_t, 32>& ratchet, double received) {
  dadur_base::Bytes out;
  msgpack::write_map_header(out, 2);
  msgpack::write_str(out, dadur_base::as_bytes(std::string_view("ratchet")));
  msgpack::write_bin(out, dadur_base::ByteView(ratchet.data(), ratchet.size()));
  msgpack::write_str(out, dadur_base::as_bytes(std::string_view("received")));
  msgpack::write_float64(out, received);
  return out;
}

std::expected<void, error::Error> FileRatchetStore::save_known_ratchet(const Hash16& destination,
                                                                       const std::array<std::uint8_t, 32>& ratchet,
                                                                       double received) const {
  std::error_code ec;
  std::filesystem::create_directories(ratchets_dir_, ec);
  return storage::atomic_write(ratchets_dir_ / file_name(destination), encode_known_ratchet(ratchet, received));
}

std::expected<std::vector<KnownRatchetRecord>, error::Error> FileRatchetStore::load_known_ratchets() const {
  std::vector<KnownRatchetRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(ratchets_dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(error::Error::storage(fmt::format("ratchets dir: {}", dadur_base::secret_file::os_error_text(ec))));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto hash = name_to_hash(*it, true);
    if (!hash) continue;
    auto content = storage::read_file(it->path());
    if (!content || !*content) continue;
    auto rec = parse_known_ratchet(**content);
    if (!rec) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    rec->destination = *hash;
    out.push_back(*rec);
  }
  return out;
}

void FileRatchetStore::delete_known_ratchet(const Hash16& destination) const {
  std::error_code ignored;
  std::filesystem::remove(ratchets_dir_ / file_name(destination), ignored);
}

std::expected<void, error::Error> FileRatchetStore::save_dest_ratchet_keys(const Hash16& destination,
                                                                           dadur_base::ByteView bytes) const {
  std::error_code ec;
  std::filesystem::create_directories(ratchetkeys_dir_, ec);
  return storage::atomic_write_private(ratchetkeys_dir_ / file_name(destination), bytes);
}

std::expected<std::vector<std::pair<Hash16, dadur_base::Bytes>>, error::Error> FileRatchetStore::load_dest_ratchet_keys()
    const {
  std::vector<std::pair<Hash16, dadur_base::Bytes>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(ratchetkeys_dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(
        error::Error::storage(fmt::format("ratchetkeys dir: {}", dadur_base::secret_file::os_error_text(ec))));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto hash = name_to_hash(*it, false);
    if (!hash) continue;
    auto content = dadur_base::secret_file::read(it->path());
    if (!content) continue;
    if (content->empty()) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    out.emplace_back(*hash, dadur_base::Bytes(content->data(), content->data() + content->size()));
  }
  return out;
}

}  // namespace dadezaver_std::file_ratchet_store
