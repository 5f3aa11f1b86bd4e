#include "dadur-crypto/src/types.hpp"

#include "base/src/json/record.hpp"

namespace dadur_crypto {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> find_by_name(const std::array<Enum, N>& all, std::string_view name) {
  for (Enum value : all) {
    if (to_string(value) == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ClassicalAlgorithm algorithm) {
  switch (algorithm) {
    case ClassicalAlgorithm::EcdsaP256:
      return "EcdsaP256";
    case ClassicalAlgorithm::Ed25519:
      return "Ed25519";
    case ClassicalAlgorithm::EcdsaP384:
      return "EcdsaP384";
  }
  return "?";
}

std::string_view to_string(PqcAlgorithm algorithm) {
  switch (algorithm) {
    case PqcAlgorithm::MlDsa44:
      return "MlDsa44";
    case PqcAlgorithm::MlDsa65:
      return "MlDsa65";
    case PqcAlgorithm::MlDsa87:
      return "MlDsa87";
    case PqcAlgorithm::SlhDsaSha2_128s:
      return "SlhDsaSha2_128s";
    case PqcAlgorithm::SlhDsaSha2_256s:
      return "SlhDsaSha2_256s";
  }
  return "?";
}

std::string_view to_string(SignatureMode mode) {
  switch (mode) {
    case SignatureMode::ClassicalOnly:
      return "ClassicalOnly";
    case SignatureMode::HybridRequired:
      return "HybridRequired";
    case SignatureMode::PqcOnly:
      return "PqcOnly";
  }
  return "?";
}

std::optional<ClassicalAlgorithm> classical_algorithm_from_name(std::string_view name) {
  return find_by_name(ALL_CLASSICAL_ALGORITHMS, name);
}

std::optional<PqcAlgorithm> pqc_algorithm_from_name(std::string_view name) {
  return find_by_name(ALL_PQC_ALGORITHMS, name);
}

std::optional<SignatureMode> signature_mode_from_name(std::string_view name) {
  return find_by_name(ALL_SIGNATURE_MODES, name);
}

namespace {

namespace json = dadur_base::json;

template <typename Enum, std::size_t N>
json::EnumSpec<Enum, N> names_of(const std::array<Enum, N>& all) {
  json::EnumSpec<Enum, N> spec{};
  for (std::size_t i = 0; i < N; ++i) {
    spec.values[i] = all[i];
    spec.names[i] = to_string(all[i]);
  }
  return spec;
}

}  // namespace

// Declarations found by argument-dependent lookup from the record layer.
auto json_enum(json::Tag<ClassicalAlgorithm>) { return names_of(ALL_CLASSICAL_ALGORITHMS); }
auto json_enum(json::Tag<PqcAlgorithm>) { return names_of(ALL_PQC_ALGORITHMS); }
auto json_enum(json::Tag<SignatureMode>) { return names_of(ALL_SIGNATURE_MODES); }

auto json_record(json::Tag<TaggedClassicalSignature>) {
  using json::field;
  using T = TaggedClassicalSignature;
  return json::record<T>("TaggedClassicalSignature", field("algorithm", &T::algorithm),
                         field("signature", &T::signature), field("public_key", &T::public_key));
}

auto json_record(json::Tag<TaggedPqcSignature>) {
  using json::field;
  using T = TaggedPqcSignature;
  return json::record<T>("TaggedPqcSignature", field("algorithm", &T::algorithm), field("signature", &T::signature),
                         field("public_key", &T::public_key));
}

auto json_record(json::Tag<HybridSignature>) {
  using json::field;
  using T = HybridSignature;
  return json::record<T>("HybridSignature", field("crypto_kind", &T::crypto_kind), field("classical", &T::classical),
                         field("pqc", &T::pqc), field("mode", &T::mode));
}

std::string to_json(const HybridSignature& signature) { return json::to_text(signature); }

std::expected<HybridSignature, json::Error> hybrid_signature_from_json(std::string_view text) {
  return json::from_text<HybridSignature>(text);
}

}  // namespace dadur_crypto

DADUR_JSON_DEFINE_RECORD_CODEC(dadur_crypto::HybridSignature)
