// The responsible user's hybrid signer, opened afresh for each caller from the identity files
// in the user seed directory.
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "node/auth/bootstrap.hpp"
#include "node/auth/store.hpp"
#include "node/auth/user_identity.hpp"
#include "node/compose.hpp"
#include "persist/engine/engine.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/async.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_server::compose {

namespace {

constexpr std::string_view ALREADY_OWNED =
    "fed-ID use refused — this node is already owned, so the responsible-user identity may be wielded only under a "
    "live owner session (login)";

UserSignerResult open_responsible_user(const std::filesystem::path& user_dir, const std::string& user_label,
                                       const dadur_persist::engine::Engine& engine, bool first_run_gate) {
  // Without a live owner session the identity may only be used while nobody owns the node; a
  // failing probe counts as owned.
  if (first_run_gate && !auth::bootstrap::is_first_run(auth::store::UserStore(engine.backend().sqlite()))) {
    return std::unexpected(std::string(ALREADY_OWNED));
  }
  // The marker names the back end; without one, the seed file at the conventional path means
  // the software back end.
  const auto backend = identity::existing_user_backend(user_dir, user_label);
  if (!backend) {
    dadur_base::log::info(LOG_TARGET,
                          "no responsible-user identity at the conventional path yet — create your federation ID "
                          "(POST /v1/self/identity) to enable POST /v1/setup/claim-remote",
                          {{"seed_dir", user_dir.string()}});
    return std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>{};
  }
  auto ed25519 = identity::open_user_signer(*backend, identity::user_identity_config(*backend, user_label, user_dir));
  if (!ed25519) return std::unexpected(std::move(ed25519.error()));
  auto local = identity::hardware_user_local_signer(std::move(*ed25519), user_label);
  if (!local) return std::unexpected(std::move(local.error()));
  dadur_base::log::info(LOG_TARGET,
                        "responsible-user signer resolved for claim-remote (minted user identity at the conventional "
                        "path — Server 0.5, no env)",
                        {{"user_key_id", user_label}});
  return std::optional(std::move(*local));
}

}  // namespace

boost::asio::awaitable<UserSignerResult> resolve_user_signer(std::filesystem::path user_dir, std::string user_label,
                                                             std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                                             bool first_run_gate) {
  auto work = [&]() -> UserSignerResult { return open_responsible_user(user_dir, user_label, *engine, first_run_gate); };
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work));
}

}  // namespace dadur_server::compose
