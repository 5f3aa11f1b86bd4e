// Locale Merkle trees from Python: the hash of one locale leaf, the root over a list of leaves
// and the check of a leaf's inclusion proof against an expected root.
#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "dadur-verify-core/src/locale_merkle.hpp"
#include "persist/ffi/wheel.hpp"

namespace dadur_persist::ffi::wheel_locale_merkle {

namespace py = pybind11;
namespace lm = dadur_verify_core::locale_merkle;

namespace {

PyResult<lm::LocaleLeaf> read_leaf(std::string_view leaf_json) {
  auto leaf = lm::locale_leaf_from_text(leaf_json);
  if (!leaf) return std::unexpected(value_error("LocaleLeaf decode: " + leaf.error().to_string()));
  return std::move(*leaf);
}

}  // namespace

PyResult<std::string> locale_leaf_hash_hex(std::string_view leaf_json) {
  const auto leaf = DADUR_TRY(read_leaf(leaf_json));
  return dadur_base::hex::encode(leaf.leaf_hash());
}

PyResult<std::string> locale_merkle_root_hex(std::string_view leaves_json) {
  auto leaves = lm::locale_leaves_from_text(leaves_json);
  if (!leaves) return std::unexpected(value_error("leaves array decode: " + leaves.error().to_string()));
  if (leaves->empty()) return std::unexpected(value_error("leaves array must be non-empty (§3.2.1.2 forbids empty trees)"));
  std::vector<dadur_verify_core::Hash32> hashes;
  hashes.reserve(leaves->size());
  for (const auto& leaf : *leaves) hashes.push_back(leaf.leaf_hash());
  auto root = lm::merkle_root(hashes);
  if (!root) return std::unexpected(runtime_error(root.error().to_string()));
  return dadur_base::hex::encode(*root);
}

PyResult<std::string> verify_locale_inclusion_json(std::string_view leaf_json, std::string_view proof_json,
                                                   std::string_view expected_root_hex) {
  const auto leaf = DADUR_TRY(read_leaf(leaf_json));
  auto proof = lm::locale_inclusion_proof_from_text(proof_json);
  if (!proof) return std::unexpected(value_error("LocaleInclusionProof decode: " + proof.error().to_string()));
  std::string_view hex = expected_root_hex;
  if (hex.size() >= 7 && hex.starts_with("sha256:")) hex.remove_prefix(7);
  auto root = dadur_base::hex::decode(hex);
  if (!root) return std::unexpected(value_error("expected_root_hex hex decode: " + root.error().to_string()));
  if (root->size() != 32) {
    return std::unexpected(
        value_error(fmt::format("expected_root_hex must be 32 bytes (64 hex chars), got {}", root->size())));
  }
  dadur_verify_core::Hash32 expected{};
  std::copy(root->begin(), root->end(), expected.begin());
  if (auto ok = lm::verify_locale_inclusion(leaf, *proof, expected); !ok) {
    return std::unexpected(runtime_error("locale_inclusion verify failed: " + ok.error().to_string()));
  }
  std::string out = "{\"lang_code\":";
  dadur_base::json::write_string(out, leaf.lang_code);
  out += ",\"target\":";
  dadur_base::json::write_string(out, leaf.target);
  out += ",\"valid\":true}";
  return out;
}

void add_methods(EngineClass& cls) {
  cls.def(
      "locale_leaf_hash_hex",
      [](const PyEngine&, std::string leaf_json) { return value_or_raise(locale_leaf_hash_hex(leaf_json)); },
      py::arg("leaf_json"),
      "locale_leaf_hash_hex($self, leaf_json)\n--\n\n"
      "The hash of one locale leaf {target, lang_code, files_root, build_id, signer_identity}, 64 lowercase hex "
      "digits.");
  cls.def(
      "locale_merkle_root_hex",
      [](const PyEngine&, std::string leaves_json) { return value_or_raise(locale_merkle_root_hex(leaves_json)); },
      py::arg("leaves_json"),
      "locale_merkle_root_hex($self, leaves_json)\n--\n\n"
      "The Merkle root over a non-empty JSON array of locale leaves, in the array's order.");
  cls.def(
      "verify_locale_inclusion_json",
      [](const PyEngine&, std::string leaf_json, std::string proof_json, std::string expected_root_hex) {
        return value_or_raise(verify_locale_inclusion_json(leaf_json, proof_json, expected_root_hex));
      },
      py::arg("leaf_json"), py::arg("proof_json"), py::arg("expected_root_hex"),
      "verify_locale_inclusion_json($self, leaf_json, proof_json, expected_root_hex)\n--\n\n"
      "Checks a leaf's inclusion proof against the expected root; returns {lang_code, target, valid: true} or "
      "raises.");
}

}  // namespace dadur_persist::ffi::wheel_locale_merkle
