#include "dadezaver-std/src/rpc/pickle.hpp"

#include <bit>

#include <fmt/format.h>

#include "base/src/utf8.hpp"

namespace dadezaver_std::rpc::pickle {

namespace {

template <typename C>
std::strong_ordering compare_range(const C& a, const C& b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::string bytes_repr(const dadur_base::Bytes& b) {
  std::string s = "b'";
  for (auto c : b) {
    if (c == '\\' || c == '\'') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      s += fmt::format("\\x{:02x}", c);
    }
  }
  return s + "'";
}

std::string byte_list(const dadur_base::Bytes& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  return s + "]";
}

std::unexpected<RpcError> invalid(std::string text) { return std::unexpected(RpcError::invalid_message(std::move(text))); }

}  // namespace

std::strong_ordering PyList::operator<=>(const PyList& o) const { return compare_range(items, o.items); }
bool PyList::operator==(const PyList& o) const { return (*this <=> o) == 0; }
std::strong_ordering PyTuple::operator<=>(const PyTuple& o) const { return compare_range(items, o.items); }
bool PyTuple::operator==(const PyTuple& o) const { return (*this <=> o) == 0; }
std::strong_ordering PySet::operator<=>(const PySet& o) const { return compare_range(items, o.items); }
bool PySet::operator==(const PySet& o) const { return (*this <=> o) == 0; }
std::strong_ordering PyFrozenSet::operator<=>(const PyFrozenSet& o) const { return compare_range(items, o.items); }
bool PyFrozenSet::operator==(const PyFrozenSet& o) const { return (*this <=> o) == 0; }
std::strong_ordering PyDict::operator<=>(const PyDict& o) const {
  return std::lexicographical_compare_three_way(
      items.begin(), items.end(), o.items.begin(), o.items.end(), [](const auto& a, const auto& b) {
        if (auto c = a.first <=> b.first; c != 0) return c;
        return a.second <=> b.second;
      });
}
bool PyDict::operator==(const PyDict& o) const { return (*this <=> o) == 0; }

std::strong_ordering RpcValue::operator<=>(const RpcValue& o) const {
  if (v.index() != o.v.index()) return v.index() <=> o.v.index();
  return std::visit(
      [&o](const auto& a) -> std::strong_ordering {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.v);
        if constexpr (std::is_same_v<T, double>) {
          // A total order over the bit patterns (negative values reversed).
          auto key = [](double d) {
            auto bits = std::bit_cast<std::int64_t>(d);
            return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits - 1 : bits;
          };
          return key(a) <=> key(b);
        } else {
          return a <=> b;
        }
      },
      v);
}

bool RpcValue::is_hashable() const {
  if (std::holds_alternative<PyList>(v) || std::holds_alternative<PyDict>(v) || std::holds_alternative<PySet>(v)) {
    return false;
  }
  if (const auto* t = std::get_if<PyTuple>(&v)) {
    for (const auto& e : t->items) {
      if (!e.is_hashable()) return false;
    }
  }
  return true;
}

std::string RpcValue::repr() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PyNone>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          return fmt::format("<int of {} bytes>", x.le.size());
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, PyBytes>) {
          return bytes_repr(x.bytes);
        } else if constexpr (std::is_same_v<T, PyText>) {
          return "'" + x.text + "'";
        } else if constexpr (std::is_same_v<T, PyList> || std::is_same_v<T, PyTuple>) {
          std::string s = std::is_same_v<T, PyList> ? "[" : "(";
          for (std::size_t i = 0; i < x.items.size(); ++i) s += (i ? ", " : "") + x.items[i].repr();
          return s + (std::is_same_v<T, PyList> ? "]" : ")");
        } else if constexpr (std::is_same_v<T, PySet> || std::is_same_v<T, PyFrozenSet>) {
          std::string s = std::is_same_v<T, PySet> ? "{" : "frozenset({";
          bool first = true;
          for (const auto& e : x.items) {
            s += (first ? "" : ", ") + e.repr();
            first = false;
          }
          return s + (std::is_same_v<T, PySet> ? "}" : "})");
        } else {
          std::string s = "{";
          bool first = true;
          for (const auto& [k, val] : x.items) {
            s += (first ? "" : ", ") + k.repr() + ": " + val.repr();
            first = false;
          }
          return s + "}";
        }
      },
      v);
}

std::string_view to_string(Codec c) { return c == Codec::Pickle ? "Pickle" : "Msgpack"; }

std::string_view kind_name(RpcRequest::Kind k) {
  using K = RpcRequest::Kind;
  switch (k) {
    case K::GetInterfaceStats: return "GetInterfaceStats";
    case K::GetLinkCount: return "GetLinkCount";
    case K::GetLinkTable: return "GetLinkTable";
    case K::GetPathTable: return "GetPathTable";
    case K::GetRateTable: return "GetRateTable";
    case K::GetNextHop: return "GetNextHop";
    case K::GetNextHopIfName: return "GetNextHopIfName";
    case K::GetFirstHopTimeout: return "GetFirstHopTimeout";
    case K::GetPacketRssi: return "GetPacketRssi";
    case K::GetPacketSnr: return "GetPacketSnr";
    case K::GetPacketQ: return "GetPacketQ";
    case K::GetBlackholedIdentities: return "GetBlackholedIdentities";
    case K::DropPath: return "DropPath";
    case K::DropAllVia: return "DropAllVia";
    case K::DropAnnounceQueues: return "DropAnnounceQueues";
    case K::BlackholeIdentity: return "BlackholeIdentity";
    case K::UnblackholeIdentity: return "UnblackholeIdentity";
    case K::DestinationDataUsed: return "DestinationDataUsed";
    case K::DestinationDataRetain: return "DestinationDataRetain";
    case K::DestinationDataUnretain: return "DestinationDataUnretain";
  }
  return "Unknown";
}

std::string RpcRequest::debug() const {
  using K = Kind;
  const std::string name(kind_name(kind));
  switch (kind) {
    case K::GetPathTable:
      return fmt::format("{} {{ max_hops: {} }}", name, max_hops ? fmt::format("Some({})", *max_hops) : "None");
    case K::GetNextHop:
    case K::GetNextHopIfName:
    case K::GetFirstHopTimeout:
    case K::DropPath:
    case K::DropAllVia:
    case K::DestinationDataUsed:
    case K::DestinationDataRetain:
    case K::DestinationDataUnretain: return fmt::format("{} {{ destination_hash: {} }}", name, byte_list(hash));
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ: return fmt::format("{} {{ packet_hash: {} }}", name, byte_list(hash));
    case K::BlackholeIdentity:
      return fmt::format("{} {{ identity_hash: {}, until: {}, reason: {} }}", name, byte_list(hash),
                         until ? fmt::format("Some({})", *until) : "None",
                         reason ? fmt::format("Some(\"{}\")", *reason) : "None");
    case K::UnblackholeIdentity: return fmt::format("{} {{ identity_hash: {} }}", name, byte_list(hash));
    default: return name;
  }
}

RpcValue pickle_str(std::string_view text) { return RpcValue(PyText{std::string(text)}); }
RpcValue pickle_bytes(dadur_base::ByteView bytes) {
  return RpcValue(PyBytes{dadur_base::Bytes(bytes.begin(), bytes.end())});
}
RpcValue pickle_dict(std::vector<std::pair<RpcValue, RpcValue>> pairs) {
  PyDict d;
  for (auto& [k, v] : pairs) d.items.insert_or_assign(std::move(k), std::move(v));
  return RpcValue(std::move(d));
}

namespace {
const RpcValue* dict_find(const PyDict& d, std::string_view key) {
  auto it = d.items.find(RpcValue(PyText{std::string(key)}));
  return it == d.items.end() ? nullptr : &it->second;
}
}  // namespace

std::optional<std::string> dict_get_str(const PyDict& d, std::string_view key) {
  const auto* v = dict_find(d, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<PyText>(&v->v)) return t->text;
  return std::nullopt;
}
std::optional<dadur_base::Bytes> dict_get_bytes(const PyDict& d, std::string_view key) {
  const auto* v = dict_find(d, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* b = std::get_if<PyBytes>(&v->v)) return b->bytes;
  return std::nullopt;
}
std::optional<std::int64_t> dict_get_int(const PyDict& d, std::string_view key) {
  const auto* v = dict_find(d, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
  return std::nullopt;
}

std::expected<RpcValue, RpcError> msgpack_to_value(const msgpack::Value& value) {
  using namespace msgpack;
  return std::visit(
      [](const auto& x) -> std::expected<RpcValue, RpcError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return RpcValue(PyNone{});
        } else if constexpr (std::is_same_v<T, bool>) {
          return RpcValue(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return RpcValue(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return RpcValue(x);
        } else if constexpr (std::is_same_v<T, Float32>) {
          return RpcValue(static_cast<double>(x.value));
        } else if constexpr (std::is_same_v<T, double>) {
          return RpcValue(x);
        } else if constexpr (std::is_same_v<T, Str>) {
          std::string s(x.bytes.begin(), x.bytes.end());
          if (!dadur_base::utf8::is_valid(s)) return invalid("non-utf8 msgpack string");
          return RpcValue(PyText{std::move(s)});
        } else if constexpr (std::is_same_v<T, Bin>) {
          return RpcValue(PyBytes{x.bytes});
        } else if constexpr (std::is_same_v<T, Array>) {
          PyList l;
          for (const auto& e : x) {
            auto v = msgpack_to_value(e);
            if (!v) return v;
            l.items.push_back(std::move(*v));
          }
          return RpcValue(std::move(l));
        } else if constexpr (std::is_same_v<T, Map>) {
          PyDict d;
          for (const auto& [k, val] : x) {
            RpcValue key;
            if (const auto* b = std::get_if<bool>(&k.v)) {
              key = RpcValue(*b);
            } else if (const auto* u = std::get_if<std::uint64_t>(&k.v)) {
              if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return invalid("msgpack integer key out of range");
              }
              key = RpcValue(static_cast<std::int64_t>(*u));
            } else if (const auto* i = std::get_if<std::int64_t>(&k.v)) {
              key = RpcValue(*i);
            } else if (const auto* s = std::get_if<Str>(&k.v)) {
              std::string text(s->bytes.begin(), s->bytes.end());
              if (!dadur_base::utf8::is_valid(text)) return invalid("non-utf8 msgpack key");
              key = RpcValue(PyText{std::move(text)});
            } else if (const auto* bin = std::get_if<Bin>(&k.v)) {
              key = RpcValue(PyBytes{bin->bytes});
            } else {
              return invalid("unsupported msgpack map key");
            }
            auto v = msgpack_to_value(val);
            if (!v) return v;
            d.items.insert_or_assign(std::move(key), std::move(*v));
          }
          return RpcValue(std::move(d));
        } else {
          return invalid("unexpected msgpack ext type");
        }
      },
      value.v);
}

std::expected<msgpack::Value, RpcError> value_to_msgpack(const RpcValue& value) {
  using namespace msgpack;
  return std::visit(
      [&value](const auto& x) -> std::expected<msgpack::Value, RpcError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PyNone>) {
          return msgpack::Value(Nil{});
        } else if constexpr (std::is_same_v<T, bool>) {
          return msgpack::Value(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (x >= 0) return msgpack::Value(static_cast<std::uint64_t>(x));
          return msgpack::Value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return msgpack::Value(x);
        } else if constexpr (std::is_same_v<T, PyBytes>) {
          return msgpack::Value(Bin{x.bytes});
        } else if constexpr (std::is_same_v<T, PyText>) {
          return msgpack::Value(Str{dadur_base::Bytes(x.text.begin(), x.text.end())});
        } else if constexpr (std::is_same_v<T, PyList> || std::is_same_v<T, PyTuple>) {
          Array a;
          for (const auto& e : x.items) {
            auto v = value_to_msgpack(e);
            if (!v) return v;
            a.push_back(std::move(*v));
          }
          return msgpack::Value(std::move(a));
        } else if constexpr (std::is_same_v<T, PyDict>) {
          Map m;
          for (const auto& [k, val] : x.items) {
            const bool ok = std::holds_alternative<bool>(k.v) || std::holds_alternative<std::int64_t>(k.v) ||
                            std::holds_alternative<PyBytes>(k.v) || std::holds_alternative<PyText>(k.v);
            if (!ok) return invalid(fmt::format("unsupported msgpack map key: {}", k.repr()));
            auto kv = value_to_msgpack(k);
            if (!kv) return kv;
            auto vv = value_to_msgpack(val);
            if (!vv) return vv;
            m.emplace_back(std::move(*kv), std::move(*vv));
          }
          return msgpack::Value(std::move(m));
        } else {
          return invalid(fmt::format("cannot msgpack-encode response value: {}", value.repr()));
        }
      },
      value.v);
}

std::expected<RpcRequest, RpcError> request_from_value(const RpcValue& value) {
  using K = RpcRequest::Kind;
  const auto* dict = std::get_if<PyDict>(&value.v);
  if (dict == nullptr) return invalid("expected dict");
  RpcRequest req;
  auto need_dest = [&](K kind) -> std::expected<RpcRequest, RpcError> {
    auto h = dict_get_bytes(*dict, "destination_hash");
    if (!h) return invalid("missing destination_hash");
    req.kind = kind;
    req.hash = std::move(*h);
    return req;
  };
  auto need_packet = [&](K kind) -> std::expected<RpcRequest, RpcError> {
    auto h = dict_get_bytes(*dict, "packet_hash");
    if (!h) return invalid("missing packet_hash");
    req.kind = kind;
    req.hash = std::move(*h);
    return req;
  };
  if (auto get = dict_get_str(*dict, "get")) {
    const std::string& g = *get;
    if (g == "interface_stats") return RpcRequest{K::GetInterfaceStats, {}, {}, {}, {}};
    if (g == "link_count") return RpcRequest{K::GetLinkCount, {}, {}, {}, {}};
    if (g == "link_table") return RpcRequest{K::GetLinkTable, {}, {}, {}, {}};
    if (g == "path_table") return RpcRequest{K::GetPathTable, {}, dict_get_int(*dict, "max_hops"), {}, {}};
    if (g == "rate_table") return RpcRequest{K::GetRateTable, {}, {}, {}, {}};
    if (g == "next_hop") return need_dest(K::GetNextHop);
    if (g == "next_hop_if_name") return need_dest(K::GetNextHopIfName);
    if (g == "first_hop_timeout") return need_dest(K::GetFirstHopTimeout);
    if (g == "packet_rssi") return need_packet(K::GetPacketRssi);
    if (g == "packet_snr") return need_packet(K::GetPacketSnr);
    if (g == "packet_q") return need_packet(K::GetPacketQ);
    if (g == "blackholed_identities") return RpcRequest{K::GetBlackholedIdentities, {}, {}, {}, {}};
    return invalid(fmt::format("unknown get command: {}", g));
  }
  if (auto drop = dict_get_str(*dict, "drop")) {
    if (*drop == "path") return need_dest(K::DropPath);
    if (*drop == "all_via") return need_dest(K::DropAllVia);
    if (*drop == "announce_queues") return RpcRequest{K::DropAnnounceQueues, {}, {}, {}, {}};
    return invalid(fmt::format("unknown drop command: {}", *drop));
  }
  if (auto id = dict_get_bytes(*dict, "blackhole_identity")) {
    req.kind = K::BlackholeIdentity;
    req.hash = std::move(*id);
    auto it = dict->items.find(RpcValue(PyText{"until"}));
    if (it != dict->items.end()) {
      if (const auto* d = std::get_if<double>(&it->second.v)) req.until = *d;
    }
    req.reason = dict_get_str(*dict, "reason");
    return req;
  }
  if (auto id = dict_get_bytes(*dict, "unblackhole_identity")) {
    req.kind = K::UnblackholeIdentity;
    req.hash = std::move(*id);
    return req;
  }
  if (auto op = dict_get_str(*dict, "destination_data")) {
    auto h = dict_get_bytes(*dict, "destination_hash");
    if (!h) return invalid("missing destination_hash");
    req.hash = std::move(*h);
    if (*op == "used") {
      req.kind = K::DestinationDataUsed;
    } else if (*op == "retain") {
      req.kind = K::DestinationDataRetain;
    } else if (*op == "unretain") {
      req.kind = K::DestinationDataUnretain;
    } else {
      return invalid(fmt::format("unknown destination_data operation: {}", *op));
    }
    return req;
  }
  return invalid("unrecognized request");
}

std::expected<std::pair<RpcRequest, Codec>, RpcError> parse_request(dadur_base::ByteView body) {
  RpcValue value;
  Codec codec = Codec::Msgpack;
  if (!body.empty() && body[0] == 0x80) {
    codec = Codec::Pickle;
    auto v = decode_pickle(body);
    if (!v) return std::unexpected(RpcError::pickle(fmt::format("deserialize: {}", v.error())));
    value = std::move(*v);
  } else {
    auto m = msgpack::decode(body);
    if (!m) return invalid(fmt::format("msgpack decode: {}", m.error()));
    auto v = msgpack_to_value(*m);
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
  }
  auto req = request_from_value(value);
  if (!req) return std::unexpected(req.error());
  return std::pair{std::move(*req), codec};
}

std::expected<dadur_base::Bytes, RpcError> serialize_response(const RpcValue& value, Codec codec) {
  if (codec == Codec::Msgpack) {
    auto m = value_to_msgpack(value);
    if (!m) return std::unexpected(m.error());
    return msgpack::encode(*m);
  }
  auto bytes = encode_pickle(value);
  if (!bytes) return std::unexpected(RpcError::pickle(fmt::format("serialize: {}", bytes.error())));
  return std::move(*bytes);
}

}  // namespace dadezaver_std::rpc::pickle
