#include "dadur-crypto/src/types.hpp"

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

}  // namespace dadur_crypto
