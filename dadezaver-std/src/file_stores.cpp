#include "dadezaver-std/src/file_stores.hpp"

#include "dadezaver-std/src/storage_files.hpp"

namespace dadezaver_std::file_stores {

std::expected<known_destinations::KnownDestinations, error::Error> FileKnownDestinationsStore::load_all() const {
  auto bytes = storage::read_file(path_);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return known_destinations::KnownDestinations{};
  return known_destinations::decode_known_destinations(**bytes);
}

std::expected<void, error::Error> FileKnownDestinationsStore::save_all(
    const known_destinations::KnownDestinations& map) const {
  auto bytes = known_destinations::encode_known_destinations(map);
  if (!bytes) return std::unexpected(bytes.error());
  return storage::atomic_write(path_, *bytes);
}

std::expected<std::vector<packet_hashlist::Hash32>, error::Error> FilePacketHashStore::load_all() const {
  auto bytes = storage::read_file(path_);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::vector<packet_hashlist::Hash32>{};
  auto set = packet_hashlist::decode_packet_hashlist(**bytes);
  if (!set) return std::unexpected(set.error());
  return std::vector<packet_hashlist::Hash32>(set->begin(), set->end());
}

}  // namespace dadezaver_std::file_stores
