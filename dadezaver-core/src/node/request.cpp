#include "dadezaver-core/src/node/request.hpp"

#include <algorithm>

#include "dadezaver-core/src/crypto/hashes.hpp"
#include "dadezaver-core/src/resource/msgpack.hpp"

namespace dadezaver_core::node::request {

namespace mp = resource::msgpack;

std::string_view to_string(RequestError e) {
  switch (e) {
    case RequestError::LinkNotFound: return "link not found";
    case RequestError::LinkNotActive: return "link not active";
    case RequestError::PayloadTooLarge: return "payload exceeds link MDU";
    case RequestError::RequestNotFound: return "request not found";
    case RequestError::EncryptionFailed: return "packet encryption failed";
    case RequestError::EncodingFailed: return "msgpack encoding failed";
  }
  return "link not found";
}

std::string_view debug(RequestError e) {
  switch (e) {
    case RequestError::LinkNotFound: return "LinkNotFound";
    case RequestError::LinkNotActive: return "LinkNotActive";
    case RequestError::PayloadTooLarge: return "PayloadTooLarge";
    case RequestError::RequestNotFound: return "RequestNotFound";
    case RequestError::EncryptionFailed: return "EncryptionFailed";
    case RequestError::EncodingFailed: return "EncodingFailed";
  }
  return "LinkNotFound";
}

PathHash path_hash(std::string_view path) {
  return crypto::hashes::truncated_hash(dadur_base::as_bytes(path));
}

dadur_base::Bytes encode_request(double requested_at, const PathHash& path_hash,
                                 std::optional<dadur_base::ByteView> data) {
  dadur_base::Bytes out;
  out.reserve(28 + (data ? data->size() : 1));
  mp::write_fixarray_header(out, 3);
  mp::write_float64(out, requested_at);
  mp::write_bin(out, path_hash);
  if (data) {
    out.insert(out.end(), data->begin(), data->end());
  } else {
    mp::write_nil(out);
  }
  return out;
}

std::expected<ParsedRequest, RequestParseFailure> parse_request(dadur_base::ByteView plain) {
  if (plain.empty() || plain[0] != 0x93) return std::unexpected(RequestParseFailure{RequestParseError::InvalidArrayHeader});
  std::size_t pos = 1;
  ParsedRequest out;
  auto ts = mp::read_float64(plain, pos);
  if (!ts) return std::unexpected(RequestParseFailure{RequestParseError::InvalidTimestamp});
  out.requested_at = *ts;
  auto ph = mp::read_msgpack_bin(plain, pos);
  if (!ph) return std::unexpected(RequestParseFailure{RequestParseError::InvalidPathHash});
  if (ph->size() != 16) return std::unexpected(RequestParseFailure{RequestParseError::PathHashWrongLength, ph->size()});
  std::copy(ph->begin(), ph->end(), out.path_hash.begin());
  auto value = mp::read_msgpack_raw_value(plain, pos);
  if (!value) return std::unexpected(RequestParseFailure{RequestParseError::InvalidDataValue});
  if (!(value->size() == 1 && (*value)[0] == 0xc0)) out.data.assign(value->begin(), value->end());
  return out;
}

std::expected<ParsedResponse, ResponseParseFailure> parse_response(dadur_base::ByteView plain) {
  if (plain.empty() || plain[0] != 0x92) return std::unexpected(ResponseParseFailure{ResponseParseError::InvalidArrayHeader});
  std::size_t pos = 1;
  ParsedResponse out;
  auto id = mp::read_msgpack_bin(plain, pos);
  if (!id) return std::unexpected(ResponseParseFailure{ResponseParseError::InvalidRequestId});
  if (id->size() != 16) return std::unexpected(ResponseParseFailure{ResponseParseError::RequestIdWrongLength, id->size()});
  std::copy(id->begin(), id->end(), out.request_id.begin());
  auto value = mp::read_msgpack_raw_value(plain, pos);
  if (!value) return std::unexpected(ResponseParseFailure{ResponseParseError::InvalidResponseData});
  out.response_data.assign(value->begin(), value->end());
  return out;
}

}  // namespace dadezaver_core::node::request
