// What travels inside an RPC frame: Python-style values, their two body encodings (a data-only
// pickle subset and MessagePack), the request kinds and the reply encoding.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-std/src/msgpack.hpp"
#include "dadezaver-std/src/rpc/error.hpp"

namespace dadezaver_std::rpc::pickle {

using error::RpcError;

struct RpcValue;

struct PyNone {
  auto operator<=>(const PyNone&) const = default;
};
// An integer outside the signed 64-bit range: little-endian two's complement, minimal length.
struct BigInt {
  dadur_base::Bytes le;
  auto operator<=>(const BigInt&) const = default;
};
struct PyBytes {
  dadur_base::Bytes bytes;
  auto operator<=>(const PyBytes&) const = default;
};
struct PyText {
  std::string text;
  auto operator<=>(const PyText&) const = default;
};
struct PyList {
  std::vector<RpcValue> items;
  std::strong_ordering operator<=>(const PyList&) const;
  bool operator==(const PyList&) const;
};
struct PyTuple {
  std::vector<RpcValue> items;
  std::strong_ordering operator<=>(const PyTuple&) const;
  bool operator==(const PyTuple&) const;
};
struct PySet {
  std::set<RpcValue> items;
  std::strong_ordering operator<=>(const PySet&) const;
  bool operator==(const PySet&) const;
};
struct PyFrozenSet {
  std::set<RpcValue> items;
  std::strong_ordering operator<=>(const PyFrozenSet&) const;
  bool operator==(const PyFrozenSet&) const;
};
struct PyDict {
  std::map<RpcValue, RpcValue> items;  // sorted by key, each key once
  std::strong_ordering operator<=>(const PyDict&) const;
  bool operator==(const PyDict&) const;
};

// Values of different kinds order by kind (the order of this variant), values of one kind
// naturally (text and bytes byte-wise). Floats order by their bit pattern's total order.
struct RpcValue {
  using Variant = std::variant<PyNone, bool, std::int64_t, BigInt, double, PyBytes, PyText, PyList, PyTuple, PySet,
                               PyFrozenSet, PyDict>;
  Variant v;

  RpcValue() : v(PyNone{}) {}
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, RpcValue>)
  RpcValue(T&& x) : v(std::forward<T>(x)) {}

  std::strong_ordering operator<=>(const RpcValue& o) const;
  bool operator==(const RpcValue& o) const { return (*this <=> o) == 0; }

  // Dict keys and set members: everything but lists, dicts and sets.
  bool is_hashable() const;
  // A diagnostic rendering in Python's repr style.
  std::string repr() const;
};

enum class Codec { Pickle = 0, Msgpack = 1 };
std::string_view to_string(Codec c);  // "Pickle", "Msgpack"

struct RpcRequest {
  enum class Kind {
    GetInterfaceStats,
    GetLinkCount,
    GetLinkTable,
    GetPathTable,
    GetRateTable,
    GetNextHop,
    GetNextHopIfName,
    GetFirstHopTimeout,
    GetPacketRssi,
    GetPacketSnr,
    GetPacketQ,
    GetBlackholedIdentities,
    DropPath,
    DropAllVia,
    DropAnnounceQueues,
    BlackholeIdentity,
    UnblackholeIdentity,
    DestinationDataUsed,
    DestinationDataRetain,
    DestinationDataUnretain,
  };
  Kind kind = Kind::GetInterfaceStats;
  dadur_base::Bytes hash;  // destination, packet or identity hash, as sent
  std::optional<std::int64_t> max_hops;
  std::optional<double> until;
  std::optional<std::string> reason;

  // "GetLinkCount", "GetNextHop { destination_hash: [1, 2, ...] }".
  std::string debug() const;
  bool operator==(const RpcRequest&) const = default;
};
std::string_view kind_name(RpcRequest::Kind k);

// Pickle streams, protocols 2 to 5, data types only: an opcode that would import, call or build
// an object is refused ("opcode ... not allowed") and nothing runs.
std::expected<RpcValue, std::string> decode_pickle(dadur_base::ByteView bytes);
// Protocol 3.
std::expected<dadur_base::Bytes, std::string> encode_pickle(const RpcValue& value);

std::expected<RpcValue, RpcError> msgpack_to_value(const msgpack::Value& value);
std::expected<msgpack::Value, RpcError> value_to_msgpack(const RpcValue& value);

std::expected<RpcRequest, RpcError> request_from_value(const RpcValue& value);
// Detects the codec (a first byte 0x80 is pickle, else MessagePack), decodes and interprets.
std::expected<std::pair<RpcRequest, Codec>, RpcError> parse_request(dadur_base::ByteView body);
std::expected<dadur_base::Bytes, RpcError> serialize_response(const RpcValue& value, Codec codec);

// Reply builders.
RpcValue pickle_str(std::string_view text);
RpcValue pickle_bytes(dadur_base::ByteView bytes);
RpcValue pickle_dict(std::vector<std::pair<RpcValue, RpcValue>> pairs);

// Lookups in a Dict by a Text key; a value of another kind counts as absent.
std::optional<std::string> dict_get_str(const PyDict& d, std::string_view key);
std::optional<dadur_base::Bytes> dict_get_bytes(const PyDict& d, std::string_view key);
std::optional<std::int64_t> dict_get_int(const PyDict& d, std::string_view key);

}  // namespace dadezaver_std::rpc::pickle
