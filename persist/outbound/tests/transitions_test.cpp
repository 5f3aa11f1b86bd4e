// Every transition of the queue's state machine on both dialects: each operation from each start
// state (and from no row at all), with the state afterwards, the refusal texts, and the columns
// each transition writes.
#include <gtest/gtest.h>

#include <functional>

#include "persist/outbound/tests/support.hpp"

namespace dadur_persist::outbound::testing {
namespace {

enum class Start { Pending, Sending, AwaitingAck, Delivered, Abandoned, NoRow };

const char* name(Start s) {
  switch (s) {
    case Start::Pending:
      return "pending";
    case Start::Sending:
      return "sending";
    case Start::AwaitingAck:
      return "awaiting_ack";
    case Start::Delivered:
      return "delivered";
    case Start::Abandoned:
      return "abandoned";
    case Start::NoRow:
      return "no row";
  }
  return "?";
}

// A row that requires an acknowledgement (timeout 30 s, 5 attempts, one hour to live), brought
// into the start state at T0 + 1 s; the clock then stands at T0 + 10 s.
std::string seed(const QueueDb& q, Start start) {
  q.clock().set(at(0));
  if (start == Start::NoRow) {
    q.clock().set(at(10));
    return q.unknown_id();
  }
  Enqueue e;
  e.requires_ack = true;
  e.ack_timeout_seconds = 30;
  const std::string id = q.enqueue(e);
  q.pin_enqueued_at(id, at(0));
  q.clock().set(at(1));
  switch (start) {
    case Start::Pending:
      break;
    case Start::Sending:
    case Start::AwaitingAck:
    case Start::Delivered: {
      auto claimed = q.queue().claim_pending_outbound(10, 300, "worker-1");
      EXPECT_TRUE(claimed && claimed->size() == 1);
      if (start == Start::Sending) break;
      EXPECT_TRUE(q.queue().mark_transport_delivered(id, "http"));
      if (start == Start::AwaitingAck) break;
      EXPECT_TRUE(q.queue().mark_ack_received(id, dadur_base::as_bytes("ack")));
      break;
    }
    case Start::Abandoned:
      EXPECT_TRUE(q.queue().cancel_outbound(id));
      break;
    case Start::NoRow:
      break;
  }
  q.clock().set(at(10));
  return id;
}

// What an operation did: its error text (empty on success) and the count or outcome it gave.
struct Outcome {
  std::string error;
  std::optional<std::uint64_t> count;
};

template <typename T>
Outcome outcome_of(const Result<T>& r) {
  if (!r) return {r.error().to_string(), std::nullopt};
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {"", *r};
  } else if constexpr (std::is_same_v<T, std::vector<OutboundRow>>) {
    return {"", r->size()};
  } else {
    return {"", std::nullopt};
  }
}

struct Operation {
  const char* name;
  std::function<Outcome(const QueueDb&, const std::string&)> run;
  // The start states it moves, with the status each ends in; every other state is left alone.
  std::map<Start, OutboundStatus> moves;
  // The refusal text for a state it does not move ("" = success without a change); "{}" is the id.
  std::string refusal;
  // Checks the moved row's other columns.
  std::function<void(const QueueDb&, const OutboundRow&)> check;
};

std::vector<Operation> operations() {
  using S = Start;
  using O = OutboundStatus;
  const std::string ack_detail = "no ACK before ack_timeout_seconds expired";
  return {
      {"claim_pending_outbound",
       [](const QueueDb& q, const std::string&) { return outcome_of(q.queue().claim_pending_outbound(10, 60, "w2")); },
       {{S::Pending, O::Sending}},
       "",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.attempt_count, 1);
         EXPECT_EQ(r.last_attempt_at, at(10));
         EXPECT_EQ(r.claimed_until, at(70));
         EXPECT_EQ(r.claimed_by, "w2");
       }},
      {"sweep_expired_claims",
       [](const QueueDb& q, const std::string&) {
         q.clock().set(at(302));  // the seeded claim ran to T0 + 301 s
         return outcome_of(q.queue().sweep_expired_claims());
       },
       {{S::Sending, O::Pending}},
       "",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.claimed_until, std::nullopt);
         EXPECT_EQ(r.claimed_by, std::nullopt);
         EXPECT_EQ(r.attempt_count, 1);
         EXPECT_EQ(r.last_attempt_at, at(1));
       }},
      {"mark_transport_delivered",
       [](const QueueDb& q, const std::string& id) { return outcome_of(q.queue().mark_transport_delivered(id, "tcp")); },
       {{S::Sending, O::AwaitingAck}},
       "invalid state transition: queue_id {} not in 'sending'",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.transport_delivered_at, at(10));
         EXPECT_EQ(r.delivered_at, std::nullopt);
         EXPECT_EQ(r.last_transport, "tcp");
         EXPECT_EQ(r.claimed_by, std::nullopt);
       }},
      {"mark_transport_failed",
       [](const QueueDb& q, const std::string& id) {
         return outcome_of(q.queue().mark_transport_failed(id, "io", "broken pipe", "tcp", at(99)));
       },
       {{S::Sending, O::Pending}},
       "invalid state transition: queue_id {} not in 'sending'",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.next_attempt_after, at(99));
         EXPECT_EQ(r.last_error_class, "io");
         EXPECT_EQ(r.last_error_detail, "broken pipe");
         EXPECT_EQ(r.last_transport, "tcp");
         EXPECT_EQ(r.claimed_until, std::nullopt);
         EXPECT_EQ(r.attempt_count, 1);
       }},
      {"mark_replay_resolved",
       [](const QueueDb& q, const std::string& id) { return outcome_of(q.queue().mark_replay_resolved(id)); },
       {{S::Pending, O::Delivered}, {S::Sending, O::Delivered}, {S::AwaitingAck, O::Delivered}},
       "",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.delivered_at, at(10));
         EXPECT_EQ(r.claimed_by, std::nullopt);
         EXPECT_EQ(r.ack_envelope_bytes, std::nullopt);
         EXPECT_EQ(r.ack_received_at, std::nullopt);
       }},
      {"mark_ack_received",
       [](const QueueDb& q, const std::string& id) {
         return outcome_of(q.queue().mark_ack_received(id, dadur_base::as_bytes("the ack")));
       },
       {{S::AwaitingAck, O::Delivered}},
       "invalid state transition: queue_id {} not in 'awaiting_ack'",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.ack_envelope_bytes, dadur_base::to_bytes("the ack"));
         EXPECT_EQ(r.ack_received_at, at(10));
         EXPECT_EQ(r.delivered_at, at(10));
         EXPECT_EQ(r.transport_delivered_at, at(1));
       }},
      {"sweep_ack_timeouts",
       [](const QueueDb& q, const std::string&) {
         q.clock().set(at(40));
         return outcome_of(q.queue().sweep_ack_timeouts());
       },
       {{S::AwaitingAck, O::Pending}},
       "",
       [ack_detail](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.next_attempt_after, at(100));
         EXPECT_EQ(r.last_error_class, "ack_timeout");
         EXPECT_EQ(r.last_error_detail, ack_detail);
         EXPECT_EQ(r.attempt_count, 1);
       }},
      {"sweep_ttl_expired",
       [](const QueueDb& q, const std::string&) {
         q.clock().set(at(3601));
         return outcome_of(q.queue().sweep_ttl_expired());
       },
       {{S::Pending, O::Abandoned}, {S::Sending, O::Abandoned}, {S::AwaitingAck, O::Abandoned}},
       "",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.abandoned_reason, AbandonedReason::TtlExpired);
         EXPECT_EQ(r.abandoned_at, at(3601));
         EXPECT_EQ(r.claimed_until, std::nullopt);
         EXPECT_EQ(r.last_error_class, std::nullopt);
       }},
      {"cancel_outbound",
       [](const QueueDb& q, const std::string& id) { return outcome_of(q.queue().cancel_outbound(id)); },
       {{S::Pending, O::Abandoned}, {S::Sending, O::Abandoned}, {S::AwaitingAck, O::Abandoned}},
       "",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.abandoned_reason, AbandonedReason::OperatorCancel);
         EXPECT_EQ(r.abandoned_at, at(10));
         EXPECT_EQ(r.claimed_by, std::nullopt);
       }},
      {"replay_abandoned",
       [](const QueueDb& q, const std::string& id) { return outcome_of(q.queue().replay_abandoned(id)); },
       {{S::Abandoned, O::Pending}},
       "invalid state transition: queue_id {} not in 'abandoned'",
       [](const QueueDb&, const OutboundRow& r) {
         EXPECT_EQ(r.attempt_count, 0);
         EXPECT_EQ(r.next_attempt_after, at(10));
         EXPECT_EQ(r.abandoned_at, std::nullopt);
         EXPECT_EQ(r.abandoned_reason, std::nullopt);
       }},
  };
}

class Transitions : public ::testing::TestWithParam<DialectKind> {};

TEST_P(Transitions, EveryOperationFromEveryStartState) {
  DADUR_REQUIRE_DIALECT(GetParam());
  QueueDb q(GetParam(), false);
  for (const Operation& op : operations()) {
    for (Start start : {Start::Pending, Start::Sending, Start::AwaitingAck, Start::Delivered, Start::Abandoned,
                        Start::NoRow}) {
      SCOPED_TRACE(fmt::format("{} from {}", op.name, name(start)));
      q.clear();
      const std::string id = seed(q, start);
      const auto before = start == Start::NoRow ? std::nullopt : std::optional(q.row(id));
      const Outcome out = op.run(q, id);
      const auto move = op.moves.find(start);
      if (move != op.moves.end()) {
        EXPECT_EQ(out.error, "");
        if (out.count) {
          EXPECT_EQ(*out.count, 1u);
        }
        const OutboundRow after = q.row(id);
        EXPECT_EQ(after.status, move->second);
        op.check(q, after);
        continue;
      }
      EXPECT_EQ(out.error, op.refusal.empty() ? "" : fmt::format(fmt::runtime(op.refusal), id));
      if (out.count) {
        EXPECT_EQ(*out.count, 0u);
      }
      if (before) {
        EXPECT_EQ(q.row(id), *before) << "the row changed";
      } else {
        auto none = q.queue().outbound_status(id);
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->has_value());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothDialects, Transitions, ::testing::Values(DialectKind::Sqlite, DialectKind::Postgres),
                         store::store_testing::dialect_name);

}  // namespace
}  // namespace dadur_persist::outbound::testing
