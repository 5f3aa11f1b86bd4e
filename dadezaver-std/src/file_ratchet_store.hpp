// The two ratchet directories: "ratchets/<hex>" holds the latest ratchet of a remote
// destination ({"ratchet": bin 32, "received": float64}), "ratchetkeys/<hex>" the signed ratchet
// keys of an own destination, byte for byte and owner-only.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <tuple>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/storage_types.hpp"
#include "dadezaver-std/src/error.hpp"

namespace dadezaver_std::file_ratchet_store {

using dadezaver_core::storage_types::Hash16;

struct KnownRatchetRecord {
  Hash16 destination{};
  std::array<std::uint8_t, 32> ratchet{};
  double received = 0.0;  // seconds since the Unix epoch
};

class FileRatchetStore {
 public:
  explicit FileRatchetStore(const std::filesystem::path& storage_dir)
      : ratchets_dir_(storage_dir / "ratchets"), ratchetkeys_dir_(storage_dir / "ratchetkeys") {}

  std::expected<void, error::Error> save_known_ratchet(const Hash16& destination,
                                                       const std::array<std::uint8_t, 32>& ratchet,
                                                       double received) const;
  // Invalid files are deleted; unreadable ones and foreign names are passed over.
  std::expected<std::vector<KnownRatchetRecord>, error::Error> load_known_ratchets() const;
  void delete_known_ratchet(const Hash16& destination) const;

  std::expected<void, error::Error> save_dest_ratchet_keys(const Hash16& destination, dadur_base::ByteView bytes) const;
  std::expected<std::vector<std::pair<Hash16, dadur_base::Bytes>>, error::Error> load_dest_ratchet_keys() const;

  // The encoding of one ratchets/ file (61 bytes).
  static dadur_base::Bytes encode_known_ratchet(const std::array<std::uint8_t, 32>& ratchet, double received);

 private:
  std::filesystem::path ratchets_dir_;
  std::filesystem::path ratchetkeys_dir_;
};

}  // namespace dadezaver_std::file_ratchet_store
