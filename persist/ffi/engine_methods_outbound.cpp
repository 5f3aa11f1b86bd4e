// The outbound-queue methods of `Engine`: enqueue, claim and status, the transport's delivery,
// failure and replay reports, acknowledgement matching, the three sweeps and the operator's
// listing, cancellation and replay. Each runs one operation of the durable outbound queue over
// the engine's back end (the same table the edge's queue uses); rows come back as 28-key
// dictionaries and queue failures as one of four tokens.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/src/log.hpp"
#include "base/src/rfc3339.hpp"
#include "persist/ffi/engine_methods_aux.hpp"
#include "persist/ffi/engine_methods_blocking.hpp"
#include "persist/ffi/engine_methods_common.hpp"
#include "persist/ffi/errors.hpp"
#include "persist/outbound/queue.hpp"
#include "persist/outbound/timing.hpp"
#include "persist/store/postgres/outbound_queue.hpp"
#include "persist/store/sqlite/outbound_queue.hpp"

namespace dadur_persist::ffi::methods {

namespace {

namespace rfc3339 = dadur_base::rfc3339;
namespace ob = outbound;
using aux::arg_bool;
using aux::arg_i64;
using aux::arg_str;
using ob::types::Instant;

// ---- rows and errors ----

py::object time_or_none(const std::optional<Instant>& at) {
  if (!at) return py::none();
  return py::str(rfc3339::format(*at, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero));
}

template <class T>
py::object or_none(const std::optional<T>& value) {
  if (!value) return py::none();
  return py::cast(*value);
}

py::bytes bytes_of(const dadur_base::Bytes& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One row as a dictionary of its 28 columns, in table order.
py::dict outbound_row_to_pydict(const ob::OutboundRow& r) {
  py::dict d;
  d["queue_id"] = r.queue_id;
  d["sender_key_id"] = r.sender_key_id;
  d["destination_key_id"] = r.destination_key_id;
  d["message_type"] = r.message_type;
  d["edge_schema_version"] = r.edge_schema_version;
  d["envelope_bytes"] = bytes_of(r.envelope_bytes);
  d["body_sha256"] = py::bytes(reinterpret_cast<const char*>(r.body_sha256.data()), r.body_sha256.size());
  d["body_size_bytes"] = r.body_size_bytes;
  d["status"] = std::string(ob::types::to_string(r.status));
  d["enqueued_at"] = time_or_none(r.enqueued_at);
  d["next_attempt_after"] = time_or_none(r.next_attempt_after);
  d["last_attempt_at"] = time_or_none(r.last_attempt_at);
  d["transport_delivered_at"] = time_or_none(r.transport_delivered_at);
  d["delivered_at"] = time_or_none(r.delivered_at);
  d["abandoned_at"] = time_or_none(r.abandoned_at);
  d["abandoned_reason"] =
      r.abandoned_reason ? py::object(py::str(std::string(ob::types::to_string(*r.abandoned_reason)))) : py::none();
  d["attempt_count"] = r.attempt_count;
  d["max_attempts"] = r.max_attempts;
  d["ttl_seconds"] = r.ttl_seconds;
  d["last_error_class"] = or_none(r.last_error_class);
  d["last_error_detail"] = or_none(r.last_error_detail);
  d["last_transport"] = or_none(r.last_transport);
  d["requires_ack"] = py::bool_(r.requires_ack);
  d["ack_timeout_seconds"] = or_none(r.ack_timeout_seconds);
  d["ack_envelope_bytes"] = r.ack_envelope_bytes ? py::object(bytes_of(*r.ack_envelope_bytes)) : py::none();
  d["ack_received_at"] = time_or_none(r.ack_received_at);
  d["claimed_until"] = time_or_none(r.claimed_until);
  d["claimed_by"] = or_none(r.claimed_by);
  return d;
}

py::list outbound_rows_to_pylist(const std::vector<ob::OutboundRow>& rows) {
  py::list out;
  for (const auto& row : rows) out.append(outbound_row_to_pydict(row));
  return out;
}

// The token alone is raised; the display text goes to one WARN event ("outbound error").
PyException outbound_err_to_py(const ob::Error& error) {
  using Kind = ob::Error::Kind;
  std::string_view token = "outbound_backend";
  PyObject* type = PyExc_ValueError;
  switch (error.kind()) {
    case Kind::InvalidArgument: token = "outbound_invalid_argument"; break;
    case Kind::NotFound: token = "outbound_not_found"; break;
    case Kind::InvalidTransition: token = "outbound_invalid_transition"; break;
    case Kind::Backend: type = PyExc_RuntimeError; break;
  }
  dadur_base::log::warn(PY_LOG_TARGET, "outbound error", {{"error", error.to_string()}, {"kind", std::string(token)}});
  return PyException{type, std::string(token)};
}

// ---- running ----

std::unique_ptr<ob::OutboundQueue> queue_of(const engine::BackendDispatch& backend) {
  if (const auto* s = std::get_if<engine::BackendDispatch::Sqlite>(&backend.value)) {
    return std::make_unique<store::sqlite::SqliteOutboundQueue>(s->backend);
  }
  return std::make_unique<store::postgres::PostgresOutboundQueue>(
      std::get<engine::BackendDispatch::Postgres>(backend.value).backend);
}

// Runs `op` on the engine's queue with the interpreter lock released; raises a queue error.
template <class Op>
auto run(const PyEngine& self, Op op) {
  auto result = block_on_pool(self, [&, backend = self.backend] { return op(*queue_of(backend)); });
  if (!result) outbound_err_to_py(result.error()).raise();
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
}

// ---- arguments ----

dadur_base::Bytes arg_bytes(const py::handle& value, const char* name) {
  if (!PyBytes_Check(value.ptr())) throw py::type_error(std::string("argument '") + name + "' must be bytes");
  const auto view = value.cast<std::string_view>();
  return dadur_base::Bytes(view.begin(), view.end());
}

std::int32_t arg_i32(const py::handle& value, const char* name) {
  const std::int64_t v = arg_i64(value, name);
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, fmt::format("argument '{}' out of range for i32", name).c_str());
    throw py::error_already_set();
  }
  return static_cast<std::int32_t>(v);
}

ob::types::Sha256 digest_arg(const dadur_base::Bytes& bytes, std::string_view name) {
  if (bytes.size() != 32) throw py::value_error(fmt::format("{} must be 32 bytes, got {}", name, bytes.size()));
  ob::types::Sha256 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// An RFC 3339 text with its offset applied; `relaxed` also takes "UTC" as a zone and whitespace
// before it. Trailing whitespace is ignored. A failure raises ValueError "{name} parse: {reason}".
Instant time_arg(std::string_view text, std::string_view name, bool relaxed) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == ' ' || (trimmed.back() >= '\t' && trimmed.back() <= '\r'))) {
    trimmed.remove_suffix(1);
  }
  auto parsed = relaxed ? rfc3339::parse_relaxed(trimmed) : rfc3339::parse_strict(trimmed);
  if (!parsed) throw py::value_error(fmt::format("{} parse: {}", name, rfc3339::to_string(parsed.error())));
  return parsed->instant;
}

// The largest claim duration that can be added to an instant: the signed 64-bit count of
// milliseconds, in whole seconds.
constexpr std::int64_t MAX_CLAIM_SECONDS = 9'223'372'036'854'775;

}  // namespace

void add_outbound_methods(EngineClass& cls) {
  cls.def(
      "enqueue_outbound",
      [](PyEngine& self, py::object sender_key_id, py::object destination_key_id, py::object message_type,
         py::object edge_schema_version, py::object envelope_bytes, py::object body_sha256, py::object body_size_bytes,
         py::object requires_ack, py::object max_attempts, py::object ttl_seconds,
         py::object initial_next_attempt_after_rfc3339, py::object ack_timeout_seconds) {
        const std::string sender = arg_str(sender_key_id, "sender_key_id");
        const std::string destination = arg_str(destination_key_id, "destination_key_id");
        const std::string type = arg_str(message_type, "message_type");
        const std::string version = arg_str(edge_schema_version, "edge_schema_version");
        const auto envelope = arg_bytes(envelope_bytes, "envelope_bytes");
        const auto digest_bytes = arg_bytes(body_sha256, "body_sha256");
        const std::int32_t size = arg_i32(body_size_bytes, "body_size_bytes");
        const bool ack = arg_bool(requires_ack, "requires_ack");
        const std::int32_t attempts = arg_i32(max_attempts, "max_attempts");
        const std::int64_t ttl = arg_i64(ttl_seconds, "ttl_seconds");
        const std::string first = arg_str(initial_next_attempt_after_rfc3339, "initial_next_attempt_after_rfc3339");
        const std::optional<std::int64_t> ack_timeout =
            ack_timeout_seconds.is_none() ? std::nullopt
                                          : std::optional<std::int64_t>(arg_i64(ack_timeout_seconds, "ack_timeout_seconds"));
        self.ensure_usable();
        return catch_panic([&] {
          const auto digest = digest_arg(digest_bytes, "body_sha256");
          const Instant next = time_arg(first, "initial_next_attempt_after_rfc3339", false);
          return run(self, [&](const ob::OutboundQueue& q) {
            return q.enqueue_outbound(sender, destination, type, version, envelope, digest, size, ack, ack_timeout,
                                      attempts, ttl, next);
          });
        });
      },
      py::arg("sender_key_id"), py::arg("destination_key_id"), py::arg("message_type"), py::arg("edge_schema_version"),
      py::arg("envelope_bytes"), py::arg("body_sha256"), py::arg("body_size_bytes"), py::arg("requires_ack"),
      py::arg("max_attempts"), py::arg("ttl_seconds"), py::arg("initial_next_attempt_after_rfc3339"),
      py::arg("ack_timeout_seconds") = py::none(),
      "enqueue_outbound($self, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
      "body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, initial_next_attempt_after_rfc3339, "
      "ack_timeout_seconds=None)\n--\n\n"
      "Queues a signed envelope for a destination in status \"pending\", due from the given time. Returns the new "
      "row's queue_id.");
  cls.def(
      "claim_pending_outbound",
      [](PyEngine& self, py::object batch_size, py::object claim_duration_seconds, py::object claimed_by) {
        const std::int64_t batch = arg_i64(batch_size, "batch_size");
        const std::int64_t duration = arg_i64(claim_duration_seconds, "claim_duration_seconds");
        const std::string by = arg_str(claimed_by, "claimed_by");
        self.ensure_usable();
        return catch_panic([&] {
          // A claim whose end cannot be written is a fault of the caller's arithmetic, not a
          // refusal of the queue.
          if (duration > MAX_CLAIM_SECONDS || duration < -MAX_CLAIM_SECONDS ||
              !ob::plus_seconds(Instant::now(), duration)) {
            throw std::overflow_error(fmt::format("claim_duration_seconds {} cannot be added to now", duration));
          }
          auto rows = run(self, [&](const ob::OutboundQueue& q) { return q.claim_pending_outbound(batch, duration, by); });
          return outbound_rows_to_pylist(rows);
        });
      },
      py::arg("batch_size"), py::arg("claim_duration_seconds"), py::arg("claimed_by"),
      "claim_pending_outbound($self, batch_size, claim_duration_seconds, claimed_by)\n--\n\n"
      "Claims up to batch_size due \"pending\" rows for claim_duration_seconds, oldest due first, moving them to "
      "\"sending\". Returns the claimed rows as dictionaries.");
  cls.def(
      "outbound_status",
      [](PyEngine& self, py::object queue_id) -> py::object {
        const std::string id = arg_str(queue_id, "queue_id");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          auto row = run(self, [&](const ob::OutboundQueue& q) { return q.outbound_status(id); });
          if (!row) return py::none();
          return outbound_row_to_pydict(*row);
        });
      },
      py::arg("queue_id"),
      "outbound_status($self, queue_id)\n--\n\n"
      "The row with that queue_id as a dictionary, or None.");
  cls.def(
      "mark_transport_delivered",
      [](PyEngine& self, py::object queue_id, py::object transport) {
        const std::string id = arg_str(queue_id, "queue_id");
        const std::string via = arg_str(transport, "transport");
        self.ensure_usable();
        catch_panic([&] { run(self, [&](const ob::OutboundQueue& q) { return q.mark_transport_delivered(id, via); }); });
      },
      py::arg("queue_id"), py::arg("transport"),
      "mark_transport_delivered($self, queue_id, transport)\n--\n\n"
      "The transport delivered a claimed row: it becomes \"delivered\", or \"awaiting_ack\" when it requires an "
      "acknowledgement. Returns None.");
  cls.def(
      "mark_transport_failed",
      [](PyEngine& self, py::object queue_id, py::object error_class, py::object error_detail, py::object transport,
         py::object next_attempt_after_rfc3339) {
        const std::string id = arg_str(queue_id, "queue_id");
        const std::string cls_text = arg_str(error_class, "error_class");
        const std::string detail = arg_str(error_detail, "error_detail");
        const std::string via = arg_str(transport, "transport");
        const std::string next_text = arg_str(next_attempt_after_rfc3339, "next_attempt_after_rfc3339");
        self.ensure_usable();
        return catch_panic([&] {
          const Instant next = time_arg(next_text, "next_attempt_after_rfc3339", true);
          auto outcome = run(self, [&](const ob::OutboundQueue& q) {
            return q.mark_transport_failed(id, cls_text, detail, via, next);
          });
          py::dict d;
          d["outcome"] = outcome.is_abandoned() ? "abandoned" : "retrying";
          d["attempt"] = or_none(outcome.attempt());
          return d;
        });
      },
      py::arg("queue_id"), py::arg("error_class"), py::arg("error_detail"), py::arg("transport"),
      py::arg("next_attempt_after_rfc3339"),
      "mark_transport_failed($self, queue_id, error_class, error_detail, transport, next_attempt_after_rfc3339)\n--\n\n"
      "The transport failed a claimed row: it goes back to \"pending\" from the given time, or is abandoned when "
      "its attempts or its lifetime ran out. Returns {\"outcome\": \"retrying\" or \"abandoned\", \"attempt\": int "
      "or None}.");
  cls.def(
      "mark_replay_resolved",
      [](PyEngine& self, py::object queue_id) {
        const std::string id = arg_str(queue_id, "queue_id");
        self.ensure_usable();
        catch_panic([&] { run(self, [&](const ob::OutboundQueue& q) { return q.mark_replay_resolved(id); }); });
      },
      py::arg("queue_id"),
      "mark_replay_resolved($self, queue_id)\n--\n\n"
      "The receiver answered \"replay_detected\": a row not yet final is taken as delivered. Returns None.");
  cls.def(
      "match_ack_to_outbound",
      [](PyEngine& self, py::object in_reply_to_sha256, py::object destination_key_id) -> py::object {
        const auto digest_bytes = arg_bytes(in_reply_to_sha256, "in_reply_to_sha256");
        const std::optional<std::string> destination = aux::arg_opt_str(destination_key_id, "destination_key_id");
        self.ensure_usable();
        return catch_panic([&]() -> py::object {
          const auto digest = digest_arg(digest_bytes, "in_reply_to_sha256");
          auto row = run(self, [&](const ob::OutboundQueue& q) {
            return q.match_ack_to_outbound(digest, destination ? std::optional<std::string_view>(*destination)
                                                               : std::nullopt);
          });
          if (!row) return py::none();
          return outbound_row_to_pydict(*row);
        });
      },
      py::arg("in_reply_to_sha256"), py::arg("destination_key_id") = py::none(),
      "match_ack_to_outbound($self, in_reply_to_sha256, destination_key_id=None)\n--\n\n"
      "The \"awaiting_ack\" row whose body hash the receiver's in_reply_to names (with destination_key_id, only "
      "that destination's row) as a dictionary, or None.");
  cls.def(
      "mark_ack_received",
      [](PyEngine& self, py::object queue_id, py::object ack_envelope_bytes) {
        const std::string id = arg_str(queue_id, "queue_id");
        const auto ack = arg_bytes(ack_envelope_bytes, "ack_envelope_bytes");
        self.ensure_usable();
        catch_panic([&] { run(self, [&](const ob::OutboundQueue& q) { return q.mark_ack_received(id, ack); }); });
      },
      py::arg("queue_id"), py::arg("ack_envelope_bytes"),
      "mark_ack_received($self, queue_id, ack_envelope_bytes)\n--\n\n"
      "Records the receiver's acknowledgement envelope on a matched \"awaiting_ack\" row and makes it "
      "\"delivered\". Returns None.");

  auto sweep = [&cls](const char* name, const char* doc, auto op) {
    cls.def(
        name,
        [op](PyEngine& self) {
          self.ensure_usable();
          return catch_panic([&] { return run(self, op); });
        },
        doc);
  };
  sweep("sweep_ack_timeouts",
        "sweep_ack_timeouts($self)\n--\n\n"
        "Rows whose acknowledgement is overdue go back to \"pending\" or are abandoned. Returns how many changed.",
        [](const ob::OutboundQueue& q) { return q.sweep_ack_timeouts(); });
  sweep("sweep_ttl_expired",
        "sweep_ttl_expired($self)\n--\n\n"
        "Rows not yet final that outlived ttl_seconds are abandoned. Returns how many.",
        [](const ob::OutboundQueue& q) { return q.sweep_ttl_expired(); });
  sweep("sweep_expired_claims",
        "sweep_expired_claims($self)\n--\n\n"
        "\"sending\" rows whose claim ran out go back to \"pending\". Returns how many.",
        [](const ob::OutboundQueue& q) { return q.sweep_expired_claims(); });

  cls.def(
      "list_outbound",
      [](PyEngine& self, py::object limit, py::object status, py::object destination_key_id, py::object sender_key_id,
         py::object message_type, py::object enqueued_after_rfc3339) {
        const std::int64_t n = arg_i64(limit, "limit");
        const auto status_text = aux::arg_opt_str(status, "status");
        ob::OutboundFilter filter;
        filter.destination_key_id = aux::arg_opt_str(destination_key_id, "destination_key_id");
        filter.sender_key_id = aux::arg_opt_str(sender_key_id, "sender_key_id");
        filter.message_type = aux::arg_opt_str(message_type, "message_type");
        const auto after_text = aux::arg_opt_str(enqueued_after_rfc3339, "enqueued_after_rfc3339");
        self.ensure_usable();
        return catch_panic([&] {
          if (status_text) {
            filter.status = ob::types::parse_outbound_status(*status_text);
            if (!filter.status) throw py::value_error("unknown status: " + *status_text);
          }
          if (after_text) {
            auto parsed = rfc3339::parse_strict(*after_text);
            if (!parsed) {
              throw py::value_error("enqueued_after_rfc3339 parse: " + std::string(rfc3339::to_string(parsed.error())));
            }
            filter.enqueued_after = parsed->instant;
          }
          auto rows = run(self, [&](const ob::OutboundQueue& q) { return q.list_outbound(filter, n); });
          return outbound_rows_to_pylist(rows);
        });
      },
      py::arg("limit") = 100, py::arg("status") = py::none(), py::arg("destination_key_id") = py::none(),
      py::arg("sender_key_id") = py::none(), py::arg("message_type") = py::none(),
      py::arg("enqueued_after_rfc3339") = py::none(),
      "list_outbound($self, limit=100, status=None, destination_key_id=None, sender_key_id=None, message_type=None, "
      "enqueued_after_rfc3339=None)\n--\n\n"
      "Rows matching every given condition, oldest enqueued_at first, at most limit.");
  cls.def(
      "cancel_outbound",
      [](PyEngine& self, py::object queue_id) {
        const std::string id = arg_str(queue_id, "queue_id");
        self.ensure_usable();
        catch_panic([&] { run(self, [&](const ob::OutboundQueue& q) { return q.cancel_outbound(id); }); });
      },
      py::arg("queue_id"),
      "cancel_outbound($self, queue_id)\n--\n\n"
      "Abandons a row that is not yet final (reason \"operator_cancel\"); nothing for other rows. Returns None.");
  cls.def(
      "replay_abandoned",
      [](PyEngine& self, py::object queue_id) {
        const std::string id = arg_str(queue_id, "queue_id");
        self.ensure_usable();
        catch_panic([&] { run(self, [&](const ob::OutboundQueue& q) { return q.replay_abandoned(id); }); });
      },
      py::arg("queue_id"),
      "replay_abandoned($self, queue_id)\n--\n\n"
      "Puts an abandoned row back to \"pending\", due now, with its attempts reset. Returns None.");
}

}  // namespace dadur_persist::ffi::methods
