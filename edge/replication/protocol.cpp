#include "edge/replication/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/src/json/parse.hpp"
#include "base/src/json/value.hpp"

namespace dadur_edge::replication {

namespace {

namespace json = dadur_base::json;

struct KindNames {
  std::string_view wire;
  std::string_view display;
};
constexpr std::array<KindNames, ENVELOPE_KIND_COUNT> KIND_NAMES{{
    {"key", "Key"},
    {"attestation", "Attestation"},
    {"revocation", "Revocation"},
    {"identity_occurrence", "IdentityOccurrence"},
    {"family", "Family"},
    {"community", "Community"},
    {"identity_occurrence_revocation", "IdentityOccurrenceRevocation"},
    {"family_membership_revocation", "FamilyMembershipRevocation"},
    {"community_membership_revocation", "CommunityMembershipRevocation"},
    {"location_proof", "LocationProof"},
    {"organization", "Organization"},
    {"org_membership", "OrgMembership"},
    {"partner_record", "PartnerRecord"},
}};

constexpr std::array<std::string_view, 4> VARIANTS{"summary", "diff", "fetch", "deliver"};

std::string name_list(auto names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::unexpected<ProtocolError> decode_error(std::string text) {
  return std::unexpected(ProtocolError{ProtocolError::Decode{std::move(text)}});
}

std::expected<EnvelopeHash, ProtocolError> read_hash(const json::Value& v, std::string_view what) {
  const auto* array = v.as_array();
  if (array == nullptr) return decode_error(fmt::format("{}: expected an array of 32 bytes", what));
  if (array->size() != 32) {
    return decode_error(fmt::format("{}: invalid length {}, expected an array of length 32", what, array->size()));
  }
  EnvelopeHash hash{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto n = (*array)[i].as_u64();
    if (!n || *n > 255) return decode_error(fmt::format("{}: element {} is not an integer in 0..=255", what, i));
    hash[i] = static_cast<std::uint8_t>(*n);
  }
  return hash;
}

std::expected<std::vector<std::uint8_t>, ProtocolError> read_bytes(const json::Value& v) {
  const auto* array = v.as_array();
  if (array == nullptr) return decode_error("envelopes: expected an array of byte arrays");
  std::vector<std::uint8_t> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    auto n = item.as_u64();
    if (!n || *n > 255) return decode_error("envelopes: an element is not an integer in 0..=255");
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The members of the top-level object of a well-formed JSON text, in order, as written: each key
// (undecoded) with the raw text of its value.
std::vector<std::pair<std::string_view, std::string_view>> top_level_members(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  const auto skip_string = [&](std::size_t& i) {  // i on the opening quote; leaves it past the closing one
    ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    ++i;
  };
  std::size_t i = 0;
  while (i < text.size() && text[i] != '{') ++i;
  ++i;
  while (i < text.size()) {
    while (i < text.size() && (is_ws(text[i]) || text[i] == ',')) ++i;
    if (i >= text.size() || text[i] != '"') break;
    const std::size_t key_start = i + 1;
    skip_string(i);
    const std::string_view key = text.substr(key_start, i - 1 - key_start);
    while (i < text.size() && (is_ws(text[i]) || text[i] == ':')) ++i;
    const std::size_t value_start = i;
    int depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      if (d == '"') {
        skip_string(i);
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') {
        if (depth == 0) break;
        --depth;
      }
      if (d == ',' && depth == 0) break;
      ++i;
    }
    std::size_t end = i;
    while (end > value_start && is_ws(text[end - 1])) --end;
    members.emplace_back(key, text.substr(value_start, end - value_start));
  }
  return members;
}

// The "envelopes" value of a well-formed message, read without building a value tree: an array of
// arrays of integers 0..255.
std::expected<std::vector<std::vector<std::uint8_t>>, ProtocolError> read_envelopes(std::string_view raw) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < raw.size() && is_ws(raw[i])) ++i;
  };
  skip_ws();
  if (i >= raw.size() || raw[i] != '[') return decode_error("invalid type for field `envelopes`: expected an array");
  ++i;
  skip_ws();
  if (i < raw.size() && raw[i] == ']') return out;
  for (;;) {
    skip_ws();
    if (i >= raw.size() || raw[i] != '[') return decode_error("envelopes: expected an array of byte arrays");
    ++i;
    std::vector<std::uint8_t> bytes;
    skip_ws();
    if (i < raw.size() && raw[i] == ']') {
      ++i;
    } else {
      for (;;) {
        skip_ws();
        unsigned value = 0;
        std::size_t digits = 0;
        while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') {
          value = value * 10 + static_cast<unsigned>(raw[i] - '0');
          if (value > 255) return decode_error("envelopes: an element is not an integer in 0..=255");
          ++i;
          ++digits;
        }
        if (digits == 0 || (i < raw.size() && (raw[i] == '.' || raw[i] == 'e' || raw[i] == 'E'))) {
          return decode_error("envelopes: an element is not an integer in 0..=255");
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
        skip_ws();
        if (i < raw.size() && raw[i] == ',') {
          ++i;
          continue;
        }
        if (i < raw.size() && raw[i] == ']') {
          ++i;
          break;
        }
        return decode_error("envelopes: malformed byte array");
      }
    }
    out.push_back(std::move(bytes));
    skip_ws();
    if (i < raw.size() && raw[i] == ',') {
      ++i;
      continue;
    }
    if (i < raw.size() && raw[i] == ']') return out;
    return decode_error("envelopes: malformed array");
  }
}

void append_hash(std::string& out, const EnvelopeHash& hash) {
  out += '[';
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(hash[i]);
  }
  out += ']';
}

}  // namespace

const std::array<EnvelopeKind, ENVELOPE_KIND_COUNT>& all_kinds() {
  static const std::array<EnvelopeKind, ENVELOPE_KIND_COUNT> kinds = [] {
    std::array<EnvelopeKind, ENVELOPE_KIND_COUNT> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<EnvelopeKind>(i);
    return out;
  }();
  return kinds;
}

std::string_view wire_name(EnvelopeKind kind) { return KIND_NAMES.at(static_cast<std::size_t>(kind)).wire; }
std::string_view display_name(EnvelopeKind kind) { return KIND_NAMES.at(static_cast<std::size_t>(kind)).display; }

std::optional<EnvelopeKind> kind_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) {
    if (KIND_NAMES[i].wire == name) return static_cast<EnvelopeKind>(i);
  }
  return std::nullopt;
}

std::uint8_t frame_version_for(EnvelopeKind kind) { return static_cast<std::uint8_t>(kind) < 10 ? 1 : 2; }

std::string ProtocolError::to_string() const {
  if (const auto* d = std::get_if<Decode>(&value)) return "replication message decode failed: " + d->text;
  return fmt::format("unknown replication wire-protocol version: {:#x}", std::get<UnknownVersion>(value).version);
}

EnvelopeKind ReplicationMessage::kind() const {
  return std::visit([](const auto& m) { return m.kind; }, value);
}

std::string_view ReplicationMessage::type_name() const { return VARIANTS.at(value.index()); }

std::vector<std::uint8_t> ReplicationMessage::to_bytes() const {
  std::string out;
  out.reserve(128);
  out += R"({"type":")";
  out += type_name();
  out += R"(","kind":")";
  out += wire_name(kind());
  out += "\",";
  if (const auto* s = std::get_if<SummaryMessage>(&value)) {
    out += R"("refs":[)";
    for (std::size_t i = 0; i < s->refs.size(); ++i) {
      if (i != 0) out += ',';
      out += R"({"envelope_hash":)";
      append_hash(out, s->refs[i].envelope_hash);
      out += R"(,"seq":)";
      out += std::to_string(s->refs[i].seq);
      out += '}';
    }
    out += ']';
  } else if (const auto* e = std::get_if<DeliverMessage>(&value)) {
    out += R"("envelopes":[)";
    for (std::size_t i = 0; i < e->envelopes.size(); ++i) {
      if (i != 0) out += ',';
      out += '[';
      for (std::size_t j = 0; j < e->envelopes[i].size(); ++j) {
        if (j != 0) out += ',';
        out += std::to_string(e->envelopes[i][j]);
      }
      out += ']';
    }
    out += ']';
  } else {
    const auto& want = value.index() == 1 ? std::get<DiffMessage>(value).want : std::get<FetchMessage>(value).want;
    out += R"("want":[)";
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (i != 0) out += ',';
      append_hash(out, want[i]);
    }
    out += ']';
  }
  out += '}';
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::expected<ReplicationMessage, ProtocolError> ReplicationMessage::from_bytes(std::string_view bytes) {
  // A delivery's envelopes (one number per byte) are read by a dedicated scanner once the text is
  // known to be well-formed; the rest of the message goes through the value reader.
  std::string without_envelopes;
  std::optional<std::string_view> envelopes_raw;
  if (bytes.find("\"envelopes\"") != std::string_view::npos) {
    if (auto valid = json::validate(bytes); !valid) return decode_error(valid.error().to_string());
    for (const auto& [key, raw] : top_level_members(bytes)) {
      if (key == "envelopes") {
        envelopes_raw = raw;
        break;
      }
    }
    if (envelopes_raw) {
      const std::size_t at = static_cast<std::size_t>(envelopes_raw->data() - bytes.data());
      without_envelopes.reserve(bytes.size() - envelopes_raw->size() + 2);
      without_envelopes.append(bytes.substr(0, at));
      without_envelopes.append("[]");
      without_envelopes.append(bytes.substr(at + envelopes_raw->size()));
      bytes = without_envelopes;
    }
  }
  auto parsed = json::parse(bytes);
  if (!parsed) return decode_error(parsed.error().to_string());
  const json::Object* object = parsed->as_object();
  if (object == nullptr) return decode_error("expected a JSON object for a replication message");
  const auto members = top_level_members(bytes);
  const auto count = [&](std::string_view key) {
    return std::count_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  };
  for (std::string_view key : {"type", "kind", "refs", "want", "envelopes"}) {
    if (count(key) > 1) return decode_error(fmt::format("duplicate field `{}`", key));
  }
  const json::Value* type = object->find("type");
  if (type == nullptr) return decode_error("missing field `type`");
  auto type_text = type->as_string();
  if (!type_text) return decode_error("invalid type for field `type`: expected a string");
  const auto variant = std::find(VARIANTS.begin(), VARIANTS.end(), *type_text);
  if (variant == VARIANTS.end()) {
    return decode_error(fmt::format("unknown variant `{}`, expected one of {}", *type_text,
                                    name_list(std::vector<std::string_view>(VARIANTS.begin(), VARIANTS.end()))));
  }
  const json::Value* kind_value = object->find("kind");
  if (kind_value == nullptr) return decode_error("missing field `kind`");
  auto kind_text = kind_value->as_string();
  if (!kind_text) return decode_error("invalid type for field `kind`: expected a string");
  auto kind = kind_from_wire(*kind_text);
  if (!kind) {
    std::vector<std::string_view> names;
    for (const auto& n : KIND_NAMES) names.push_back(n.wire);
    return decode_error(fmt::format("unknown variant `{}`, expected one of {}", *kind_text, name_list(names)));
  }
  const std::size_t index = static_cast<std::size_t>(variant - VARIANTS.begin());
  if (index == 0) {
    const json::Value* refs = object->find("refs");
    if (refs == nullptr) return decode_error("missing field `refs`");
    const auto* array = refs->as_array();
    if (array == nullptr) return decode_error("invalid type for field `refs`: expected an array");
    SummaryMessage summary{*kind, {}};
    for (const auto& item : *array) {
      const auto* ref = item.as_object();
      if (ref == nullptr) return decode_error("refs: expected an object");
      const json::Value* hash = ref->find("envelope_hash");
      const json::Value* seq = ref->find("seq");
      if (hash == nullptr) return decode_error("missing field `envelope_hash`");
      if (seq == nullptr) return decode_error("missing field `seq`");
      auto h = read_hash(*hash, "envelope_hash");
      if (!h) return std::unexpected(h.error());
      auto s = seq->as_u64();
      if (!s) return decode_error("seq: expected a non-negative integer");
      summary.refs.push_back(EnvelopeRef{*h, *s});
    }
    return ReplicationMessage{std::move(summary)};
  }
  if (index == 3) {
    const json::Value* envelopes = object->find("envelopes");
    if (envelopes == nullptr) return decode_error("missing field `envelopes`");
    const auto* array = envelopes->as_array();
    if (array == nullptr) return decode_error("invalid type for field `envelopes`: expected an array");
    DeliverMessage deliver{*kind, {}};
    if (envelopes_raw) {
      auto read = read_envelopes(*envelopes_raw);
      if (!read) return std::unexpected(read.error());
      deliver.envelopes = std::move(*read);
      return ReplicationMessage{std::move(deliver)};
    }
    for (const auto& item : *array) {
      auto b = read_bytes(item);
      if (!b) return std::unexpected(b.error());
      deliver.envelopes.push_back(std::move(*b));
    }
    return ReplicationMessage{std::move(deliver)};
  }
  const json::Value* want = object->find("want");
  if (want == nullptr) return decode_error("missing field `want`");
  const auto* array = want->as_array();
  if (array == nullptr) return decode_error("invalid type for field `want`: expected an array");
  std::vector<EnvelopeHash> hashes;
  for (const auto& item : *array) {
    auto h = read_hash(item, "want");
    if (!h) return std::unexpected(h.error());
    hashes.push_back(*h);
  }
  if (index == 1) return ReplicationMessage{DiffMessage{*kind, std::move(hashes)}};
  return ReplicationMessage{FetchMessage{*kind, std::move(hashes)}};
}

}  // namespace dadur_edge::replication
