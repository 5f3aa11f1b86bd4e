#include "persist/store/types.hpp"

#include "base/src/hex.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_persist::store::types {

namespace {

namespace json = dadur_base::json;

class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void finish() { out_.push_back('}'); }

  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::write_string(out_, name);
    out_.push_back(':');
  }
  void text(std::string_view name, std::string_view v) {
    key(name);
    json::write_string(out_, v);
  }
  void opt_text(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (v) {
      json::write_string(out_, *v);
    } else {
      out_ += "null";
    }
  }
  template <typename I>
  void integer(std::string_view name, I v) {
    key(name);
    json::write_i64(out_, static_cast<std::int64_t>(v));
  }
  template <typename I>
  void opt_integer(std::string_view name, const std::optional<I>& v) {
    key(name);
    if (v) {
      json::write_i64(out_, static_cast<std::int64_t>(*v));
    } else {
      out_ += "null";
    }
  }
  void number(std::string_view name, double v) {
    key(name);
    json::write_f64(out_, v);
  }
  void opt_number(std::string_view name, const std::optional<double>& v) {
    key(name);
    if (v) {
      json::write_f64(out_, *v);
    } else {
      out_ += "null";
    }
  }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string sha256_hex(std::string_view text) {
  return dadur_base::hex::encode(dadur_crypto::sha256(dadur_base::as_bytes(text)));
}

}  // namespace

std::optional<VerificationSource> verification_source_from_wire_str(std::string_view text) {
  if (text == "persist") return VerificationSource::Persist;
  if (text == "edge") return VerificationSource::Edge;
  return std::nullopt;
}

std::string_view wire_str(VerificationSource source) {
  return source == VerificationSource::Persist ? "persist" : "edge";
}

void TraceLlmCallRow::write_json(std::string& out) const {
  MemberWriter w(out);
  w.text("trace_id", trace_id);
  w.text("thought_id", thought_id);
  w.opt_text("task_id", task_id);
  w.opt_integer("parent_event_id", parent_event_id);
  w.text("parent_event_type", schema::events::wire_str(parent_event_type));
  w.integer("parent_attempt_index", parent_attempt_index);
  w.integer("attempt_index", attempt_index);
  w.text("ts", dadur_base::rfc3339::format(ts, dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::Z));
  w.number("duration_ms", duration_ms);
  w.text("handler_name", handler_name);
  w.text("service_name", service_name);
  w.opt_text("model", model);
  w.opt_text("base_url", base_url);
  w.opt_text("response_model", response_model);
  w.opt_integer("prompt_tokens", prompt_tokens);
  w.opt_integer("completion_tokens", completion_tokens);
  w.opt_integer("prompt_bytes", prompt_bytes);
  w.opt_integer("completion_bytes", completion_bytes);
  w.opt_number("cost_usd", cost_usd);
  w.text("status", schema::events::wire_str(status));
  w.opt_text("error_class", error_class);
  w.opt_integer("attempt_count", attempt_count);
  w.opt_integer("retry_count", retry_count);
  w.opt_text("prompt_hash", prompt_hash);
  w.opt_text("prompt", prompt);
  w.opt_text("response_text", response_text);
  w.finish();
}

std::string TraceLlmCallRow::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

std::string_view status_text(const KeyRegistrationOutcome& outcome) {
  switch (outcome.index()) {
    case 0: return "registered";
    case 1: return "already_registered";
    default: return "rotation_collision";
  }
}

KeyRegistrationOutcome classify_key_registration(bool inserted, const std::optional<std::string>& stored,
                                                 std::string_view submitted) {
  if (inserted) return Registered{};
  if (!stored || *stored == submitted) return AlreadyRegistered{};
  return RotationCollision{sha256_hex(*stored)};
}

}  // namespace dadur_persist::store::types
