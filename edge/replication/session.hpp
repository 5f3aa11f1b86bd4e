// The state machine of one (peer, kind) pair on this node: opening a round with a summary,
// answering a summary with the hashes this node lacks, a diff (or fetch) with the envelopes
// asked for, and applying a delivery. No input or output of its own; the coordinator locks it,
// calls it and carries the messages it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/replication/protocol.hpp"
#include "edge/replication/summary.hpp"

namespace dadur_edge::replication::session {

struct ApplyStatus {
  enum class Kind : std::uint8_t { Complete, Partial, Unsolicited };
  Kind kind = Kind::Complete;
  std::uint64_t remaining = 0;  // Partial only
  bool operator==(const ApplyStatus&) const = default;
};

struct Applied {
  ApplyStatus status;
  std::uint64_t applied = 0;
  std::uint64_t rejected = 0;
  EnvelopeKind kind = EnvelopeKind::Key;
  bool operator==(const Applied&) const = default;
};

struct SessionOutcome {
  struct Send {
    std::vector<ReplicationMessage> messages;
    bool operator==(const Send&) const = default;
  };
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  std::variant<Send, Applied, Refused> value;
  bool operator==(const SessionOutcome&) const = default;
};

class Session {
 public:
  Session(EnvelopeKind kind, bool responder) : kind_(kind), responder_(responder) {}

  boost::asio::awaitable<SessionOutcome> start_round(summary::StateProvider& provider);
  // The message is read, not kept: it must outlive the call.
  boost::asio::awaitable<SessionOutcome> on_message(const ReplicationMessage& message, summary::StateProvider& provider,
                                                    summary::StateApplier& applier);
  boost::asio::awaitable<SessionOutcome> on_diff(const DiffMessage& diff, summary::StateProvider& provider);

  // Ends the round: expected, local and remote summary become absent.
  void reset();

  EnvelopeKind kind() const { return kind_; }
  bool responder() const { return responder_; }
  const std::optional<std::uint64_t>& expected() const { return expected_; }
  const std::optional<SummaryMessage>& local_summary() const { return local_summary_; }
  const std::optional<SummaryMessage>& remote_summary() const { return remote_summary_; }

 private:
  std::optional<std::uint64_t> expected_;
  std::optional<SummaryMessage> local_summary_;
  std::optional<SummaryMessage> remote_summary_;
  EnvelopeKind kind_;
  bool responder_;
};

}  // namespace dadur_edge::replication::session
