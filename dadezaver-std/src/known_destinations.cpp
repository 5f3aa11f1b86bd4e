#include "dadezaver-std/src/known_destinations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dadezaver-std/src/msgpack.hpp"

namespace dadezaver_std::known_destinations {

std::expected<dadur_base::Bytes, error::Error> encode_known_destinations(const KnownDestinations& map) {
  dadur_base::Bytes out;
  msgpack::write_map_header(out, map.size());
  for (const auto& [hash, entry] : map) {
    msgpack::write_bin(out, dadur_base::ByteView(hash.data(), hash.size()));
    msgpack::write_array_header(out, 4);
    msgpack::write_float64(out, entry.timestamp);
    msgpack::write_bin(out, entry.packet_hash);
    msgpack::write_bin(out, dadur_base::ByteView(entry.public_key.data(), entry.public_key.size()));
    if (entry.app_data && !entry.app_data->empty()) {
      msgpack::write_bin(out, *entry.app_data);
    } else {
      out.push_back(0xc0);
    }
  }
  return out;
}

std::expected<KnownDestinations, error::Error> decode_known_destinations(dadur_base::ByteView bytes) {
  auto value = msgpack::decode(bytes);
  if (!value) return std::unexpected(error::Error::serialization(fmt::format("msgpack decode error: {}", value.error())));
  const auto* map = std::get_if<msgpack::Map>(&value->v);
  if (map == nullptr) return std::unexpected(error::Error::serialization("known_destinations: expected map"));
  KnownDestinations out;
  for (const auto& [k, v] : *map) {
    const auto* key = msgpack::bytes_of(k);
    if (key == nullptr || key->size() != 16) continue;
    const auto* fields = std::get_if<msgpack::Array>(&v.v);
    if (fields == nullptr || fields->size() != 4) continue;
    auto timestamp = msgpack::number_of((*fields)[0]);
    if (!timestamp) continue;
    const auto* public_key = msgpack::bytes_of((*fields)[2]);
    if (public_key == nullptr || public_key->size() != 64) continue;
    KnownDestEntry entry;
    entry.timestamp = *timestamp;
    if (const auto* ph = msgpack::bytes_of((*fields)[1])) entry.packet_hash = *ph;
    std::copy(public_key->begin(), public_key->end(), entry.public_key.begin());
    if (const auto* app = std::get_if<msgpack::Bin>(&(*fields)[3].v); app != nullptr && !app->bytes.empty()) {
      entry.app_data = app->bytes;
    }
    Hash16 hash{};
    std::copy(key->begin(), key->end(), hash.begin());
    out.insert_or_assign(hash, std::move(entry));
  }
  return out;
}

}  // namespace dadezaver_std::known_destinations
