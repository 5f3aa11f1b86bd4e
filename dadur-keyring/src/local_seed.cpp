#include "dadur-keyring/src/local_seed.hpp"

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/secret_file.hpp"

namespace dadur_keyring {

std::expected<LocalSeed, KeyringError> load_local_seed(const std::filesystem::path& seed_dir, std::string_view key_id) {
  constexpr std::string_view kTarget = "dadur_keyring::local_seed";
  auto pqc_path = seed_dir / "ml_dsa_65.seed";
  std::error_code ec;
  bool with_pqc = std::filesystem::exists(pqc_path, ec);

  auto seed_path = seed_dir / "ed25519.seed";
  auto seed = dadur_base::secret_file::read(seed_path);
  if (!seed)
    return std::unexpected(KeyringError::operation_failed(
        fmt::format("reading Ed25519 local seed from {}: {}", seed_path.string(), seed.error().to_string())));
  auto classical = Ed25519SoftwareSigner::from_bytes(*seed, std::string(key_id));
  if (!classical) return std::unexpected(classical.error());
  dadur_base::log::info(kTarget, "load_local_seed: classical Ed25519 local identity loaded",
                        {{"key_id", key_id}, {"seed_path", seed_path.string()}});

  std::optional<MlDsa65SoftwareSigner> pqc;
  if (with_pqc) {
    auto pqc_key_id = fmt::format("{}-pqc", key_id);
    auto signer = MlDsa65SoftwareSigner::from_seed_file(pqc_path, pqc_key_id);
    if (!signer) return std::unexpected(signer.error());
    pqc = std::move(*signer);
    dadur_base::log::info(kTarget, "load_local_seed: PQC ML-DSA-65 local identity loaded",
                          {{"pqc_key_id", pqc_key_id}, {"pqc_seed_path", pqc_path.string()}});
  }
  return LocalSeed{std::move(*classical), std::move(pqc)};
}

}  // namespace dadur_keyring
