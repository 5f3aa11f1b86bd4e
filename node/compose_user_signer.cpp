// The responsible user's hybrid signer, opened afresh for each caller.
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

}  // namespace

boost::asio::awaitable<UserSignerResult> resolve_user_signer(std::filesystem::path user_dir, std::string user_label,
                                                             std::shared_ptr<const dadur_persist::engine::Engine> engine,
                                                             bool first_run_gate) {
  auto work = [&]() -> UserSignerResult {
    if (first_run_gate) {
      const auto* sqlite = engine->backend().sqlite();
      if (!auth::bootstrap::is_first_run(auth::store::UserStore(sqlite))) {
        return std::unexpected(std::string(ALREADY_OWNED));
      }
    }
    auto opened = identity::open_existing_user_signer(user_dir, user_label);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) {
      dadur_base::log::info(LOG_TARGET,
                            "no responsible-user identity at the conventional path yet — create your federation ID "
                            "(POST /v1/self/identity) to enable POST /v1/setup/claim-remote",
                            {{"seed_dir", user_dir.string()}});
      return std::optional<std::shared_ptr<const dadur_persist::signing::LocalSigner>>{};
    }
    dadur_base::log::info(LOG_TARGET,
                          "responsible-user signer resolved for claim-remote (minted user identity at the conventional "
                          "path — Server 0.5, no env)",
                          {{"user_key_id", user_label}});
    return std::move(*opened);
  };
  co_return co_await dadur_persist::store::run_blocking(dadur_persist::engine::blocking_pool(), std::move(work));
}

}  // namespace dadur_server::compose
