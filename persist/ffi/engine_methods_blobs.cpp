// The blob writes whose whole input is one JSON record (`put_blob_json`, `put_blob_chunks_json`).
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/src/base64.hpp"
#include "base/src/hex.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/engine/pqc_completion.hpp"
#include "persist/engine/blob_writes.hpp"
#include "persist/federation/replication.hpp"
#include "persist/federation/types.hpp"
#include "persist/ffi/engine_cell.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace json = dadur_base::json;
namespace blobs = federation::blobs;
using blobs::BlobBody;
using blobs::Sha256;

// ---- wire records ----

using ExternalRefWire = blobs::ExternalRef;

// {"inline": base64 text} or {"external": ExternalRef}; its hook lives in dadur_base::json (below
// this namespace's opening), where lookup finds it for a variant of these types.
using PutBlobWireBody = std::variant<std::string, ExternalRefWire>;

}  // namespace
}  // namespace dadur_persist::ffi::methods

namespace dadur_base::json {
inline auto json_variant(Tag<dadur_persist::ffi::methods::PutBlobWireBody>) {
  return externally_tagged<dadur_persist::ffi::methods::PutBlobWireBody>("PutBlobWireBody", {"inline", "external"});
}
}  // namespace dadur_base::json

namespace dadur_persist::ffi::methods {
namespace {

struct PutBlobAttestationWire {
  std::string attesting_key_id;
  std::string attestation_id;
  std::string original_content_hash_hex;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  dadur_base::rfc3339::Instant scrub_timestamp;
};
inline auto json_record(json::Tag<PutBlobAttestationWire>) {
  using json::field;
  using R = PutBlobAttestationWire;
  return json::record<R>("PutBlobAttestationWire", field("attesting_key_id", &R::attesting_key_id),
                         field("attestation_id", &R::attestation_id),
                         field("original_content_hash_hex", &R::original_content_hash_hex),
                         field("scrub_signature_classical", &R::scrub_signature_classical),
                         field("scrub_signature_pqc", &R::scrub_signature_pqc), field("scrub_key_id", &R::scrub_key_id),
                         field("scrub_timestamp", &R::scrub_timestamp));
}

struct PutBlobJsonWire {
  std::string sha256;
  PutBlobWireBody body;
  std::optional<std::string> media_type;
  PutBlobAttestationWire attestation;
};
inline auto json_record(json::Tag<PutBlobJsonWire>) {
  using json::field;
  using R = PutBlobJsonWire;
  return json::record<R>("PutBlobJsonWire", field("sha256", &R::sha256), field("body", &R::body),
                         field("media_type", &R::media_type), field("attestation", &R::attestation));
}

struct ChunkRefWire {
  std::string sha;
  std::uint32_t size = 0;
};
inline auto json_record(json::Tag<ChunkRefWire>) {
  using json::field;
  return json::record<ChunkRefWire>("ChunkRefWire", field("sha", &ChunkRefWire::sha), field("size", &ChunkRefWire::size));
}

struct ChunkManifestWire {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRefWire> chunks;
};
inline auto json_record(json::Tag<ChunkManifestWire>) {
  using json::field;
  using R = ChunkManifestWire;
  return json::record<R>("ChunkManifestWire", field("v", &R::v), field("total_size", &R::total_size),
                         field("chunks", &R::chunks));
}

struct ChunkBodyWire {
  std::string sha;
  PutBlobWireBody body;
};
inline auto json_record(json::Tag<ChunkBodyWire>) {
  using json::field;
  return json::record<ChunkBodyWire>("ChunkBodyWire", field("sha", &ChunkBodyWire::sha),
                                     field("body", &ChunkBodyWire::body));
}

struct PutBlobChunksJsonWire {
  ChunkManifestWire manifest;
  std::vector<ChunkBodyWire> chunks;
};
inline auto json_record(json::Tag<PutBlobChunksJsonWire>) {
  using json::field;
  using R = PutBlobChunksJsonWire;
  return json::record<R>("PutBlobChunksJsonWire", field("manifest", &R::manifest), field("chunks", &R::chunks));
}

// ---- argument parsers ----

Sha256 parse_sha256_hex(std::string_view text) {
  auto bytes = dadur_base::hex::decode(text);
  if (!bytes) throw py::value_error("sha256 hex decode: " + bytes.error().to_string());
  if (bytes->size() != 32) {
    throw py::value_error(fmt::format("sha256 must be 32 bytes (64 hex chars), got {} bytes", bytes->size()));
  }
  Sha256 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

template <class T>
T decode_payload(std::string_view text, std::string_view method) {
  auto value = json::from_text<T>(text);
  if (!value) throw py::value_error(fmt::format("{} decode: {}", method, value.error().to_string()));
  return std::move(*value);
}

BlobBody body_of(PutBlobWireBody wire, std::string_view method) {
  if (auto* text = std::get_if<std::string>(&wire)) {
    auto bytes = dadur_base::base64::decode(*text);
    if (!bytes) throw py::value_error(fmt::format("{} inline base64 decode: {}", method, bytes.error().to_string()));
    return BlobBody{BlobBody::Inline{std::move(*bytes)}};
  }
  return BlobBody{BlobBody::External{std::move(std::get<ExternalRefWire>(wire))}};
}

// Before a proxied write: when the disk-pressure monitor refuses proxied writes, only the
// engine's own key and family keys may still write.
void disk_pressure_refuse_proxy_accept(const std::string& emitter_key_id) {
  auto slot = lock_singleton();
  const std::shared_ptr<EngineCell> cell = singleton_slot();
  if (!cell) return;
  std::shared_ptr<federation::replication::disk_pressure::DiskPressureMonitor> monitor;
  {
    std::lock_guard lock(cell->monitor_lock);
    monitor = cell->disk_pressure_monitor;
  }
  if (!monitor) return;
  const auto snapshot = monitor->channel()->current();
  if (!snapshot.refuses_proxy_writes) return;
  if (emitter_key_id == cell->signing_key_id) return;
  if (const auto& family = monitor->config().family_membership; family && family(emitter_key_id)) return;
  auto refusal = blob_err_to_py(blobs::BlobError::disk_pressure_proxy_refused(
      std::string(federation::replication::disk_pressure::tier_name(snapshot.tier)), "accept"));
  slot.unlock();
  refusal.raise();
}

}  // namespace

void add_blob_methods(EngineClass& cls) {
  cls.def(
      "put_blob_json",
      [](PyEngine& self, std::string payload_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto wire = decode_payload<PutBlobJsonWire>(payload_json, "put_blob_json");
          const Sha256 sha = parse_sha256_hex(wire.sha256);
          BlobBody body = body_of(std::move(wire.body), "put_blob_json");
          disk_pressure_refuse_proxy_accept(wire.attestation.attesting_key_id);
          blobs::PutBlobAttestation attestation{
              std::move(wire.attestation.attesting_key_id),      std::move(wire.attestation.attestation_id),
              std::move(wire.attestation.original_content_hash_hex), std::move(wire.attestation.scrub_signature_classical),
              std::move(wire.attestation.scrub_signature_pqc),   std::move(wire.attestation.scrub_key_id),
              wire.attestation.scrub_timestamp};
          auto backend = self.backend;
          auto stored = self.allow_threads([&] {
            return engine::blob_store::put_blob(backend, sha, std::move(body), wire.media_type, std::move(attestation));
          });
          if (!stored) blob_err_to_py(std::move(stored.error())).raise();
        });
      },
      py::arg("payload_json"),
      "put_blob_json($self, payload_json)\n--\n\n"
      "Stores a blob and, in the same transaction, the attestation that its holder holds the bytes. "
      "Payload: {\"sha256\": 64 hex digits, \"body\": {\"inline\": base64} or {\"external\": {\"uri\", "
      "\"size_bytes\", \"media_type\"}}, \"media_type\": optional, \"attestation\": {\"attesting_key_id\", "
      "\"attestation_id\", \"original_content_hash_hex\", \"scrub_signature_classical\", \"scrub_signature_pqc\" "
      "(optional), \"scrub_key_id\", \"scrub_timestamp\"}}.");

  cls.def(
      "put_blob_chunks_json",
      [](PyEngine& self, std::string payload_json) {
        self.ensure_usable();
        catch_panic([&] {
          auto wire = decode_payload<PutBlobChunksJsonWire>(payload_json, "put_blob_chunks_json");
          blobs::ChunkManifest manifest;
          manifest.v = wire.manifest.v;
          manifest.total_size = wire.manifest.total_size;
          for (const auto& c : wire.manifest.chunks) manifest.chunks.push_back({parse_sha256_hex(c.sha), c.size});
          std::vector<std::pair<Sha256, BlobBody>> chunks;
          chunks.reserve(wire.chunks.size());
          for (auto& c : wire.chunks) {
            const Sha256 sha = parse_sha256_hex(c.sha);
            chunks.emplace_back(sha, body_of(std::move(c.body), "put_blob_chunks_json"));
          }
          auto backend = self.backend;
          auto stored = self.allow_threads(
              [&] { return engine::blob_store::put_blob_chunks(backend, manifest, std::move(chunks)); });
          if (!stored) blob_err_to_py(std::move(stored.error())).raise();
        });
      },
      py::arg("payload_json"),
      "put_blob_chunks_json($self, payload_json)\n--\n\n"
      "Stores a chunked blob atomically: every chunk and the manifest. Payload: {\"manifest\": {\"v\", "
      "\"total_size\", \"chunks\": [{\"sha\", \"size\"}]}, \"chunks\": [{\"sha\", \"body\": {\"inline\": base64} "
      "or {\"external\": {...}}}]}. The manifest's address is the SHA-256 of its canonical bytes.");
}

}  // namespace dadur_persist::ffi::methods
