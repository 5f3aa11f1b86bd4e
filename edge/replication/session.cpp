#include "edge/replication/session.hpp"

namespace dadur_edge::replication::session {

namespace {

// Outcomes are assembled outside the coroutines: g++ 12 mishandles brace lists inside them.
SessionOutcome send_one(ReplicationMessage message) {
  SessionOutcome::Send send;
  send.messages.push_back(std::move(message));
  return SessionOutcome{std::move(send)};
}
SessionOutcome send_all(std::vector<ReplicationMessage> messages) {
  return SessionOutcome{SessionOutcome::Send{std::move(messages)}};
}
SessionOutcome refused() { return SessionOutcome{SessionOutcome::Refused{}}; }
DiffMessage as_diff(const FetchMessage& fetch) { return DiffMessage{fetch.kind, fetch.want}; }

}  // namespace

boost::asio::awaitable<SessionOutcome> Session::start_round(summary::StateProvider& provider) {
  auto refs = co_await provider.local_refs(kind_);
  local_summary_ = SummaryMessage{kind_, refs};
  co_return send_one(ReplicationMessage{SummaryMessage{kind_, std::move(refs)}});
}

boost::asio::awaitable<SessionOutcome> Session::on_diff(const DiffMessage& diff, summary::StateProvider& provider) {
  if (diff.kind != kind_) co_return refused();
  DeliverMessage deliver{kind_, {}};
  for (const auto& hash : diff.want) {
    auto bytes = co_await provider.fetch_envelope(kind_, hash);
    if (bytes) deliver.envelopes.push_back(std::move(*bytes));
  }
  co_return send_one(ReplicationMessage{std::move(deliver)});
}

boost::asio::awaitable<SessionOutcome> Session::on_message(const ReplicationMessage& message,
                                                           summary::StateProvider& provider,
                                                           summary::StateApplier& applier) {
  if (const auto* s = std::get_if<SummaryMessage>(&message.value)) {
    if (s->kind != kind_) co_return refused();
    remote_summary_ = *s;
    auto local = co_await provider.local_refs(kind_);
    auto want = summary::diff_refs(local, s->refs);
    std::vector<ReplicationMessage> out;
    if (responder_ && !local_summary_) {
      auto mine = co_await provider.local_refs(kind_);
      local_summary_ = SummaryMessage{kind_, mine};
      out.push_back(ReplicationMessage{SummaryMessage{kind_, std::move(mine)}});
    }
    expected_ = want.size();
    out.push_back(ReplicationMessage{DiffMessage{kind_, std::move(want)}});
    co_return send_all(std::move(out));
  }
  if (const auto* d = std::get_if<DiffMessage>(&message.value)) {
    auto out = co_await on_diff(*d, provider);
    co_return out;
  }
  if (const auto* f = std::get_if<FetchMessage>(&message.value)) {
    const DiffMessage diff = as_diff(*f);
    auto out = co_await on_diff(diff, provider);
    co_return out;
  }
  const auto& deliver = std::get<DeliverMessage>(message.value);
  if (deliver.kind != kind_) co_return refused();
  Applied applied{{}, 0, 0, kind_};
  for (std::size_t i = 0; i < deliver.envelopes.size(); ++i) {
    std::vector<std::uint8_t> envelope = deliver.envelopes[i];
    const bool accepted = co_await applier.apply_envelope(kind_, std::move(envelope));
    ++(accepted ? applied.applied : applied.rejected);
  }
  if (expected_) {
    if (*expected_ > applied.applied) {
      applied.status = ApplyStatus{ApplyStatus::Kind::Partial, *expected_ - applied.applied};
    } else {
      applied.status = ApplyStatus{ApplyStatus::Kind::Complete, 0};
    }
  } else {
    applied.status = ApplyStatus{ApplyStatus::Kind::Unsolicited, 0};
  }
  co_return SessionOutcome{applied};
}

void Session::reset() {
  expected_.reset();
  local_summary_.reset();
  remote_summary_.reset();
}

}  // namespace dadur_edge::replication::session
