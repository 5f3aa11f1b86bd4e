#include "node/auth/bootstrap.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/src/log.hpp"
#include "base/src/secret.hpp"

namespace dadur_server::auth::bootstrap {

namespace {

constexpr std::string_view NOT_ARMED =
    "this node is not armed for a first-run claim (no one-time PIN) — ownership may already be claimed";
constexpr std::string_view PIN_MISSING =
    "first-run ROOT claim must carry `claim_pin` (the one-time PIN printed on this node's console at boot)";
constexpr std::string_view PIN_WRONG = "invalid one-time claim PIN";

// Creates or truncates the file with mode 0600 from the outset and writes the PIN and a line feed.
std::optional<std::string> write_pin_file(const std::filesystem::path& path, std::string_view pin) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::string content(pin);
  content += '\n';
  std::size_t written = 0;
  std::optional<std::string> failure;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A file left from an earlier run keeps its own mode through O_TRUNC: narrow it.
  if (!failure && ::fchmod(fd, 0600) != 0) failure = std::strerror(errno);
  if (::close(fd) != 0 && !failure) failure = std::strerror(errno);
  dadur_base::wipe(content.data(), content.size());
  return failure;
}

}  // namespace

std::string_view to_string(BootstrapOutcome outcome) {
  return outcome == BootstrapOutcome::AlreadyBootstrapped ? "AlreadyBootstrapped" : "NoSeedAvailable";
}

std::string claim_pin_from(const std::array<std::uint8_t, 8>& bytes) {
  std::string pin;
  pin.reserve(9);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) pin += '-';
    pin += PIN_ALPHABET[bytes[i] & 0x1F];
  }
  return pin;
}

std::string generate_claim_pin() {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("OS CSPRNG (getrandom) for the one-time claim PIN\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string pin = claim_pin_from(bytes);
  dadur_base::wipe(bytes);
  return pin;
}

std::string banner(std::string_view node_code, std::string_view pin) {
  std::string out = "\n";
  out += "╔══════════════════════════════════════════════════════════════════════╗\n";
  out += "║  OWNERSHIP UNCLAIMED — this node has no ROOT owner yet.               ║\n";
  out += "║                                                                      ║\n";
  out += "║  To claim ownership (POST /v1/setup/root), present BOTH:             ║\n";
  out += "║                                                                      ║\n";
  out += "║    NodeCode : " + std::string(node_code) + "\n";
  out += "║    CLAIM PIN: " + std::string(pin) + "   (one-time; console-only — NEVER over HTTP)\n";
  out += "║                                                                      ║\n";
  out += "║  The NodeCode is a PUBLIC handle (GET /v1/federation/node-code).     ║\n";
  out += "║  The PIN is the operator-presence secret: it is printed ONLY here    ║\n";
  out += "║  and is consumed on the first successful claim.                      ║\n";
  out += "╚══════════════════════════════════════════════════════════════════════╝";
  return out;
}

void announce_ownership_unclaimed(std::string_view node_code, std::string_view pin,
                                  const std::optional<std::filesystem::path>& pin_file) {
  // The one event that carries the PIN: the operator reads it on the console.
  dadur_base::log::warn(LOG_TARGET, banner(node_code, pin));
  if (!pin_file) return;
  if (auto failure = write_pin_file(*pin_file, pin)) {
    dadur_base::log::warn(LOG_TARGET, "could not write claim PIN file (PIN remains available on the console)",
                          {{"pin_file", pin_file->string()}, {"error", *failure}});
  } else {
    dadur_base::log::info(LOG_TARGET, "one-time claim PIN ALSO written to file (0600; remove after claim)",
                          {{"pin_file", pin_file->string()}});
  }
}

std::optional<std::string> ClaimPinSlot::current() const {
  std::lock_guard lock(mutex_);
  return pin_;
}

void ClaimPinSlot::clear() {
  std::lock_guard lock(mutex_);
  if (pin_) dadur_base::wipe(pin_->data(), pin_->size());
  pin_.reset();
}

std::expected<void, std::string> verify_claim_pin(const ClaimPinSlot& slot, const std::optional<std::string>& supplied) {
  const std::optional<std::string> expected = slot.current();
  if (!expected) return std::unexpected(std::string(NOT_ARMED));
  if (!supplied) return std::unexpected(std::string(PIN_MISSING));
  // The supplied text cut or zero-padded to the PIN's length, compared without early exit.
  std::string candidate(expected->size(), '\0');
  std::memcpy(candidate.data(), supplied->data(), std::min(supplied->size(), expected->size()));
  const bool same_bytes = CRYPTO_memcmp(candidate.data(), expected->data(), expected->size()) == 0;
  const bool same_length = supplied->size() == expected->size();
  if (!(same_bytes & same_length)) return std::unexpected(std::string(PIN_WRONG));
  return {};
}

bool is_first_run(const store::UserStore& users) {
  auto listed = users.list_by_role(store::WaRole::Root, 1);
  if (!listed) {
    dadur_base::log::warn(LOG_TARGET, "is_first_run: ROOT probe failed — treating as NOT first-run (fail-closed)",
                          {{"error", listed.error().to_string()}});
    return false;
  }
  return listed->empty();
}

std::expected<BootstrapOutcome, BootstrapError> bootstrap_if_needed(const store::UserStore& users) {
  auto listed = users.list_by_role(store::WaRole::Root, 1);
  if (!listed) return std::unexpected(BootstrapError{std::move(listed.error())});
  if (!listed->empty()) {
    dadur_base::log::debug(LOG_TARGET, "root WA already present — bootstrap is a no-op (idempotent)");
    return BootstrapOutcome::AlreadyBootstrapped;
  }
  dadur_base::log::info(LOG_TARGET,
                        "no ROOT owner — first-run root-claim available at POST /v1/setup/root (NodeCode + one-time "
                        "PIN); the node trusts dadur-canonical until claimed (Server 0.5)");
  return BootstrapOutcome::NoSeedAvailable;
}

store::Result<void> auto_mint_root_if_needed(const store::UserStore& users, std::string_view identity, bool admin_eligible) {
  if (!admin_eligible) return {};
  const std::string wa_id = "wa-root-" + std::string(identity);
  auto existing = users.get(wa_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing && (*existing)->role == store::WaRole::Root && (*existing)->active) return {};
  const auto now = dadur_base::rfc3339::Instant::now();
  store::WaCert cert;
  cert.wa_id = wa_id;
  cert.name = "root:" + std::string(identity);
  cert.role = store::WaRole::Root;
  cert.pubkey = std::string(identity);
  cert.jwt_kid = wa_id + "-jwt";
  cert.scopes = dadur_base::json::Value(dadur_base::json::Array{dadur_base::json::Value("*")});
  cert.token_type = dadur_persist::wa_cert::TokenType::Standard;
  cert.created = now;
  cert.last_login = now;
  cert.auto_minted = true;
  cert.active = true;
  if (auto written = users.upsert(cert); !written) return std::unexpected(std::move(written.error()));
  dadur_base::log::info(LOG_TARGET, "auto-minted admin-eligible identity as ROOT WaCert (founder \u2192 SYSTEM_ADMIN)",
                        {{"identity", std::string(identity)}, {"wa_id", wa_id}});
  return {};
}

}  // namespace dadur_server::auth::bootstrap
