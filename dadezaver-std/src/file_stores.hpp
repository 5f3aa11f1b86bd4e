// The two file stores of the storage directory: "known_destinations" and "packet_hashlist".
// They hold no open files and no locks between calls.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "dadezaver-std/src/known_destinations.hpp"
#include "dadezaver-std/src/packet_hashlist.hpp"

namespace dadezaver_std::file_stores {

class FileKnownDestinationsStore {
 public:
  explicit FileKnownDestinationsStore(const std::filesystem::path& storage_dir)
      : path_(storage_dir / "known_destinations") {}
  const std::filesystem::path& path() const { return path_; }

  // A missing file is an empty map; a read failure Storage with the system's text; a decoding
  // failure the codec's Serialization error.
  std::expected<known_destinations::KnownDestinations, error::Error> load_all() const;
  std::expected<void, error::Error> save_all(const known_destinations::KnownDestinations& map) const;

 private:
  std::filesystem::path path_;
};

class FilePacketHashStore {
 public:
  explicit FilePacketHashStore(const std::filesystem::path& storage_dir) : path_(storage_dir / "packet_hashlist") {}
  const std::filesystem::path& path() const { return path_; }

  // The hashes in ascending order, each once.
  std::expected<std::vector<packet_hashlist::Hash32>, error::Error> load_all() const;

 private:
  std::filesystem::path path_;
};

}  // namespace dadezaver_std::file_stores
