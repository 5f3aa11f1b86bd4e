// Federation directories for the transport's tests: key records signed with the persistence
// signer from seed files (a steward that roots itself, keys it signed), written to SQLite.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "persist/engine/self_registration.hpp"
#include "persist/federation/directory.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/federation_directory.hpp"
#include "persist/verify/canonical.hpp"

namespace dadur_edge::transport::dadezaver::federation_testing {

namespace fs = std::filesystem;
using KeyRecord = dadur_persist::federation::types::KeyRecord;

inline void write_seed(const fs::path& file, std::uint8_t fill) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(32, static_cast<char>(fill));
}

inline dadur_persist::signing::LocalSigner persist_signer(const fs::path& dir, const std::string& name, std::uint8_t fill) {
  const auto path = dir / (name + ".seed");
  write_seed(path, fill);
  return dadur_persist::signing::LocalSigner::from_config({name, path, std::nullopt, std::nullopt}).value();
}

inline KeyRecord self_record(const dadur_persist::signing::LocalSigner& signer, const std::string& identity_type) {
  return dadur_persist::engine::build_self_key_record(signer, identity_type, signer.key_id(), std::nullopt,
                                                      std::nullopt, {}, dadur_base::rfc3339::Instant::now())
      .value();
}

inline KeyRecord signed_by(KeyRecord record, const dadur_persist::signing::LocalSigner& by) {
  auto canonical = dadur_persist::verify::canonical::vuv_produce_canonicalize(record.registration_envelope).value();
  record.scrub_key_id = by.derived_key_id();
  record.scrub_signature_classical = dadur_base::base64::encode(by.sign_ed25519(canonical).value());
  return record;
}

// A SQLite federation directory holding `records`.
inline void write_directory(const fs::path& db, const std::vector<KeyRecord>& records) {
  auto backend = dadur_persist::store::sqlite::SqliteBackend::open(db.string()).value();
  ASSERT_TRUE(backend->run_migrations());
  dadur_persist::store::sqlite::SqliteFederationDirectory dir(backend);
  for (const auto& r : records) {
    auto put = dir.put_public_key(r);
    ASSERT_TRUE(put) << put.error().to_string();
  }
}

}  // namespace dadur_edge::transport::dadezaver::federation_testing
