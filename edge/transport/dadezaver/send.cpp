// The transport's send path: one envelope, one link, one resource.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "edge/transport/dadezaver/addressing.hpp"
#include "edge/transport/dadezaver/errors.hpp"
#include "edge/transport/dadezaver/transport_internal.hpp"
#include "edge/transport/store_and_forward.hpp"

namespace dadur_edge::transport::dadezaver {

using boost::asio::awaitable;

namespace {

struct SendTarget {
  std::array<std::uint8_t, 32> signing_key{};
  DestinationHash destination_hash{};
};

// Polls `done` until it holds or `timeout` has passed; `done` is looked at least once, and once
// more after every pause. A pause ends after `poll`, or earlier when the tables change.
template <typename Done>
awaitable<bool> wait_until(Done done, std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                           dadur_base::async::Notify& changed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(poll);
    (void)co_await dadur_base::async::wait_any(dadur_base::async::branches(
        [&]() -> awaitable<void> { co_await timer.async_wait(boost::asio::use_awaitable); },
        [&]() -> awaitable<void> { co_await changed.notified(); }));
  }
}

awaitable<void> record_hit(std::shared_ptr<BlackholeRuleStore> rules, dadur_base::Bytes hash) {
  auto recorded = co_await rules->blackhole_record_hit(hash);
  if (!recorded) {
    dadur_base::log::warn(LOG_TARGET,
                          "blackhole_record_hit failed; the rule blocked the send correctly but the hits counter did not "
                          "advance",
                          {{"hash_clone", byte_list_text(hash)}, {"error", recorded.error()}});
  }
}

}  // namespace

// Closes the send's link and forgets its resource however the send ends, a dropped send
// included: nothing the send opened outlives it.
struct SendCleanup {
  std::shared_ptr<dadezaver_std::driver::DadezaverNode> node;
  std::shared_ptr<TransportTables> tables;
  std::optional<dadezaver_core::link::LinkId> link;
  std::optional<ResourceHash> resource;

  SendCleanup() = default;
  SendCleanup(const SendCleanup&) = delete;
  SendCleanup& operator=(const SendCleanup&) = delete;
  ~SendCleanup() {
    if (resource) tables->completed_resources.with([&](auto& m) { m.erase(*resource); });
    if (link) {
      // The node reports the close as LinkClosed, which clears the link tables.
      if (auto closed = node->close_link(*link); !closed) {
        dadur_base::log::debug(LOG_TARGET, "close of a send's link failed", {{"error", closed.error().to_string()}});
      }
    }
  }
};

awaitable<std::expected<TransportSendOutcome, TransportError>> DadezaverTransport::send(
    std::string destination_key_id, std::vector<std::uint8_t> envelope_bytes) {
  // 1. Size, before anything else is looked at.
  if (envelope_bytes.size() > MAX_ENVELOPE_BYTES) {
    co_return std::unexpected(TransportError::body_too_large(envelope_bytes.size(), MAX_ENVELOPE_BYTES));
  }

  // 2. The target: a rooted peer, else a directory-resolved one.
  std::optional<SendTarget> target;
  {
    auto guard = co_await peers_->mutex.lock();
    if (auto it = peers_->map.find(destination_key_id); it != peers_->map.end()) {
      target = SendTarget{it->second.transport_signing_key, it->second.destination_hash};
    }
  }
  if (!target && peer_directory_) {
    if (auto key = peer_directory_->dadezaver_public_key(destination_key_id)) {
      // The peer's "dadur" / "edge" destination of its Dadezaver identity.
      if (auto dest = addressing::edge_destination_for_public_key(*key)) {
        SendTarget resolved;
        std::copy(key->begin() + 32, key->end(), resolved.signing_key.begin());
        resolved.destination_hash = *dest;
        target = resolved;
      }
    }
  }
  if (!target) {
    if (store_and_forward_enabled_ && store_and_forward_) {
      auto queued = store_and_forward_->queue(destination_key_id, envelope_bytes);
      if (!queued) {
        co_return std::unexpected(TransportError::io(fmt::format("store-and-forward queue: {}", queued.error().to_string())));
      }
      co_return TransportSendOutcome::queued();
    }
    co_return std::unexpected(TransportError::unreachable(fmt::format(
        "no Dadezaver destination known for destination_key_id={} (not directory-resolvable and no announce received)",
        destination_key_id)));
  }

  // 3. The deny list: the first rule for the target's hash decides.
  if (blackhole_rules_) {
    auto rules = co_await blackhole_rules_->blackhole_list();
    if (!rules) co_return std::unexpected(TransportError::io(fmt::format("blackhole_list (check): {}", rules.error())));
    const auto now = dadur_base::rfc3339::Instant::now();
    const dadur_base::ByteView dest(target->destination_hash);
    for (const auto& rule : *rules) {
      if (!std::equal(rule.identity_hash.begin(), rule.identity_hash.end(), dest.begin(), dest.end())) continue;
      if (rule.until && !(now < *rule.until)) break;  // expired
      auto executor = co_await boost::asio::this_coro::executor;
      dadur_base::Bytes hash(dest.begin(), dest.end());
      boost::asio::co_spawn(executor, record_hit(blackhole_rules_, std::move(hash)), boost::asio::detached);
      std::optional<std::string> until;
      if (rule.until) {
        until = dadur_base::rfc3339::format(*rule.until, dadur_base::rfc3339::Fraction::Auto,
                                            dadur_base::rfc3339::Zone::PlusZero);
      }
      co_return std::unexpected(peer_blackholed(rule.identity_hash, rule.reason, until));
    }
  }

  // 4. A link of its own.
  SendCleanup cleanup;
  cleanup.node = node_;
  cleanup.tables = tables_;
  const dadezaver_core::destination::DestinationHash dest_hash{target->destination_hash};
  auto link = node_->connect(dest_hash, target->signing_key);
  if (!link) co_return std::unexpected(TransportError::io(fmt::format("dadezaver connect: {}", link.error().to_string())));
  cleanup.link = *link;
  const LinkIdBytes link_bytes = link->bytes;

  // 5. Established.
  const auto& tables = tables_;
  auto established = [&tables, link_bytes] {
    return tables->established_links.with([&](const auto& s) { return s.contains(link_bytes); });
  };
  const bool up = co_await wait_until(established, send_timings_.link_timeout, send_timings_.link_poll,
                                   tables_->changed);
  if (!up) co_return std::unexpected(TransportError::timeout(send_timings_.link_timeout));

  // The far end learns who sent what arrives on this link: this node identifies itself before
  // the resource.
  if (auto identified = node_->identify_link(*link); !identified) {
    co_return std::unexpected(TransportError::io(fmt::format("dadezaver identify_link: {}", identified.error().to_string())));
  }

  // 6-7. The transfer.
  (void)node_->set_resource_strategy(*link, 1);
  dadur_base::Bytes data = std::move(envelope_bytes);
  auto resource = node_->send_resource(*link, std::move(data));
  if (!resource) {
    co_return std::unexpected(TransportError::io(fmt::format("dadezaver send_resource: {}", resource.error().to_string())));
  }
  cleanup.resource = *resource;
  const ResourceHash resource_hash = *resource;

  // 8. Reported complete.
  auto completed = [&tables, resource_hash] {
    return tables->completed_resources.with([&](auto& m) { return m.erase(resource_hash) > 0; });
  };
  const bool done = co_await wait_until(completed, send_timings_.resource_timeout, send_timings_.resource_poll,
                                     tables_->changed);
  if (!done) co_return std::unexpected(TransportError::timeout(send_timings_.resource_timeout));
  co_return TransportSendOutcome::delivered();
}

}  // namespace dadur_edge::transport::dadezaver
