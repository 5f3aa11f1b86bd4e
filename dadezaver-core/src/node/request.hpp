// Requests and responses on links: the request handler table entries, the requests awaiting a
// response, the error of the request operations, and the request and response payload codecs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/link/link.hpp"

namespace dadezaver_core::node::request {

using PathHash = std::array<std::uint8_t, 16>;
using RequestId = std::array<std::uint8_t, 16>;
using IdentityHash = std::array<std::uint8_t, 16>;

enum class RequestError : std::uint8_t {
  LinkNotFound = 0,
  LinkNotActive = 1,
  PayloadTooLarge = 2,
  RequestNotFound = 3,
  EncryptionFailed = 4,
  EncodingFailed = 5,
};
std::string_view to_string(RequestError e);  // display text
std::string_view debug(RequestError e);      // variant name

// Who may make requests on a path.
struct RequestPolicy {
  enum class Kind : std::uint8_t { AllowNone, AllowAll, AllowList };
  Kind kind = Kind::AllowNone;
  std::vector<IdentityHash> allowed;  // AllowList only

  static RequestPolicy allow_none() { return {Kind::AllowNone, {}}; }
  static RequestPolicy allow_all() { return {Kind::AllowAll, {}}; }
  static RequestPolicy allow_list(std::vector<IdentityHash> ids) { return {Kind::AllowList, std::move(ids)}; }
  bool operator==(const RequestPolicy&) const = default;
};

// An entry of the node's request handler table, keyed by the path hash.
struct RequestHandler {
  std::string path;
  RequestPolicy policy;
  destination::DestinationHash destination_hash;
};

// A request sent on a link that awaits its response, keyed by the request id.
struct PendingRequest {
  link::LinkId link_id;
  RequestId request_id{};
  std::uint64_t sent_at_ms = 0;
  std::uint64_t timeout_ms = 0;
};

// The hash under which a path's handler is found: the truncated hash of the path text.
PathHash path_hash(std::string_view path);

// The request plaintext: [time as float64, path hash as bin, data] with `data` one encoded
// MessagePack value copied as it is, or nil when absent.
dadur_base::Bytes encode_request(double requested_at, const PathHash& path_hash,
                                 std::optional<dadur_base::ByteView> data);

enum class RequestParseError : std::uint8_t {
  InvalidArrayHeader,
  InvalidTimestamp,
  InvalidPathHash,
  PathHashWrongLength,
  InvalidDataValue,
};

struct ParsedRequest {
  double requested_at = 0;
  PathHash path_hash{};
  dadur_base::Bytes data;  // empty for nil
};

struct RequestParseFailure {
  RequestParseError error;
  std::size_t len = 0;  // PathHashWrongLength: the length found
};

std::expected<ParsedRequest, RequestParseFailure> parse_request(dadur_base::ByteView plaintext);

enum class ResponseParseError : std::uint8_t {
  InvalidArrayHeader,
  InvalidRequestId,
  RequestIdWrongLength,
  InvalidResponseData,
};

struct ParsedResponse {
  RequestId request_id{};
  dadur_base::Bytes response_data;  // the encoded value, nil included
};

struct ResponseParseFailure {
  ResponseParseError error;
  std::size_t len = 0;  // RequestIdWrongLength: the length found
};

std::expected<ParsedResponse, ResponseParseFailure> parse_response(dadur_base::ByteView plaintext);

}  // namespace dadezaver_core::node::request
