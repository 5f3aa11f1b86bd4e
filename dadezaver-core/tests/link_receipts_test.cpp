// The delivery receipt tracker and the request/response payload codecs of link management.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "dadezaver-core/src/node/link_management/receipt_tracker.hpp"
#include "dadezaver-core/src/node/request.hpp"
#include "dadezaver-core/src/packet.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"

namespace dadezaver_core::node::link_management {
namespace {

link::LinkId lid(std::uint8_t b) {
  link::LinkId id;
  id.bytes.fill(b);
  return id;
}

// A header-1 DATA packet on a link whose payload is `tag` repeated.
dadur_base::Bytes pkt(std::uint8_t tag) {
  dadur_base::Bytes p{0x0C, 0x00};
  for (int i = 0; i < 16; ++i) p.push_back(0xAA);
  p.push_back(0x0E);
  for (int i = 0; i < 40; ++i) p.push_back(tag);
  return p;
}

std::array<std::uint8_t, 16> trunc_of(dadur_base::ByteView raw) { return packet::truncated_packet_hash(raw); }

TEST(LinkReceipts, RegisterReplacesSameSequenceAndHashesHashablePart) {
  ReceiptTracker t;
  t.register_receipt(pkt(1), lid(1), 7, 1'000);
  t.register_receipt(pkt(2), lid(2), 7, 1'100);  // other link, same sequence: kept
  t.register_receipt(pkt(3), lid(1), 7, 2'000);  // same link and sequence: replaces the first
  ASSERT_EQ(t.len(), 2u);
  EXPECT_EQ(t.receipts()[0].link_id, lid(2));
  EXPECT_EQ(t.receipts()[1].sent_at_ms, 2'000u);
  EXPECT_EQ(t.receipts()[1].packet_hash, packet::packet_hash(pkt(3)));
  // Hops and the transport header do not enter the hash.
  auto hopped = pkt(3);
  hopped[1] = 5;
  EXPECT_TRUE(t.lookup_receipt(trunc_of(hopped)).has_value());
  EXPECT_FALSE(t.lookup_receipt(trunc_of(pkt(1))).has_value());
}

TEST(LinkReceipts, ConfirmMovesLastIntoPlaceAndLookupTakesFirst) {
  ReceiptTracker t;
  t.register_receipt(pkt(1), lid(1), 1, 0);
  t.register_receipt(pkt(2), lid(1), 2, 0);
  t.register_receipt(pkt(3), lid(1), 3, 0);
  EXPECT_EQ(t.confirm_delivery(trunc_of(pkt(1))), std::optional<std::uint16_t>(1));
  ASSERT_EQ(t.len(), 2u);
  EXPECT_EQ(t.receipts()[0].sequence, 3);  // the third took the first's place
  EXPECT_EQ(t.receipts()[1].sequence, 2);
  EXPECT_FALSE(t.confirm_delivery(trunc_of(pkt(1))).has_value());

  // Two receipts with one truncated hash: the first in list order answers.
  ReceiptTracker u;
  u.register_receipt(pkt(9), lid(4), 1, 0);
  u.register_receipt(pkt(9), lid(5), 2, 0);
  auto hit = u.lookup_receipt(trunc_of(pkt(9)));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, lid(4));
}

TEST(LinkReceipts, ExpiryBoundaryEarliestAndRemoveForLink) {
  ReceiptTracker t;
  EXPECT_FALSE(t.earliest_expiry().has_value());
  t.register_receipt(pkt(1), lid(1), 1, 5'000);
  t.register_receipt(pkt(2), lid(2), 2, 2'000);
  t.register_receipt(pkt(3), lid(1), 3, 1'000);
  EXPECT_EQ(t.earliest_expiry(), std::optional<std::uint64_t>(31'000));
  t.expire(31'000);
  EXPECT_EQ(t.len(), 3u);  // exactly 30 s old: alive
  t.expire(31'001);
  EXPECT_EQ(t.len(), 2u);
  t.remove_for_link(lid(9));
  EXPECT_EQ(t.len(), 2u);
  t.remove_for_link(lid(1));
  ASSERT_EQ(t.len(), 1u);
  EXPECT_EQ(t.receipts()[0].link_id, lid(2));
  // A time stamp near the top saturates instead of wrapping.
  ReceiptTracker s;
  s.register_receipt(pkt(1), lid(1), 1, UINT64_MAX - 5);
  EXPECT_EQ(s.earliest_expiry(), std::optional<std::uint64_t>(UINT64_MAX));
  s.expire(10);  // clock behind the stamp: age 0
  EXPECT_EQ(s.len(), 1u);
}

using request::parse_request;
using request::parse_response;
using request::RequestParseError;
using request::ResponseParseError;

TEST(LinkRequestCodec, WriterLayoutAndErrorTexts) {
  const auto ph = request::path_hash("/status");
  EXPECT_EQ(ph, crypto::hashes::truncated_hash(dadur_base::as_bytes(std::string_view("/status"))));
  const auto plain = request::encode_request(1.5, ph, std::nullopt);
  ASSERT_EQ(plain.size(), 29u);
  EXPECT_EQ(testutil::hex(dadur_base::ByteView(plain).first(12)), "93cb3ff8000000000000c410");
  EXPECT_EQ(plain.back(), 0xc0);
  auto parsed = parse_request(plain);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->data.empty());
  EXPECT_EQ(parsed->requested_at, 1.5);
  EXPECT_EQ(parsed->path_hash, ph);

  EXPECT_EQ(request::to_string(request::RequestError::PayloadTooLarge), "payload exceeds link MDU");
  EXPECT_EQ(request::to_string(request::RequestError::EncryptionFailed), "packet encryption failed");
  EXPECT_EQ(request::to_string(request::RequestError::EncodingFailed), "msgpack encoding failed");
}

// Request and response payloads written by python3-msgpack, and what the parsers make of them.
TEST(LinkRequestCodec, ReadsPythonMsgpackPayloads) {
  const std::string out = testutil::run_ref(R"PY(
import msgpack, struct
ph = bytes(range(16))
def p(x): return msgpack.packb(x, use_bin_type=True)
cases = [
  ("nil", p([1.25, ph, None])),
  ("bin", p([1.25, ph, b"\x01\x02"])),
  ("int5", p([1.25, ph, 5])),
  ("nested", p([1.25, ph, {"a": [1, 2.5, "x"]}])),
  ("f32", b"\x93\xca" + struct.pack(">f", 2.5) + p(ph) + p("hi")),
  ("bin16", b"\x93" + p(1.25) + b"\xc5\x00\x10" + ph + p(None)),
  ("trailing", p([1.25, ph, 7]) + b"\xff\xff"),
  ("ph15", p([1.25, ph[:15], None])),
  ("ph17", p([1.25, ph + b"!", None])),
  ("str32", b"\x93" + p(1.25) + p(ph) + b"\xdb\x00\x00\x00\x01x"),
  ("ext", b"\x93" + p(1.25) + p(ph) + p(msgpack.ExtType(1, b"ab"))),
  ("array16", b"\x93" + p(1.25) + p(ph) + b"\xdc\x00\x01\x01"),
  ("intts", p([1, ph, None])),
  ("arr2", p([1.25, ph])),
  ("empty", b""),
  ("cut", p([1.25, ph, "hello"])[:-2]),
]
for name, b in cases: print(name, "x" + b.hex())
resp = [
  ("nil", p([ph, None])),
  ("map", p([ph, {"ok": True}])),
  ("id8", p([ph[:8], 1])),
  ("notbin", p(["x" * 16, 1])),
  ("arr3", p([ph, 1, 2])),
  ("novalue", b"\x92" + p(ph)),
]
for name, b in resp: print("R" + name, "x" + b.hex())
)PY");
  std::map<std::string, dadur_base::Bytes> c;
  std::istringstream in(out);
  std::string name, hexs;
  while (in >> name >> hexs) c[name] = testutil::unhex(hexs.substr(1));
  ASSERT_EQ(c.size(), 22u);

  struct Ok { std::string name; std::string data_hex; double at; };
  for (const Ok& ok : std::vector<Ok>{{"nil", "", 1.25},
                                      {"bin", "c4020102", 1.25},
                                      {"int5", "05", 1.25},
                                      {"nested", "81a16193" "01cb4004000000000000a178", 1.25},
                                      {"f32", "a26869", 2.5},
                                      {"bin16", "", 1.25},
                                      {"trailing", "07", 1.25}}) {
    auto r = parse_request(c.at(ok.name));
    ASSERT_TRUE(r) << ok.name;
    EXPECT_EQ(testutil::hex(r->data), ok.data_hex) << ok.name;
    EXPECT_EQ(r->requested_at, ok.at) << ok.name;
  }
  struct Bad { std::string name; RequestParseError e; std::size_t len; };
  for (const Bad& bad : std::vector<Bad>{{"ph15", RequestParseError::PathHashWrongLength, 15},
                                         {"ph17", RequestParseError::PathHashWrongLength, 17},
                                         {"str32", RequestParseError::InvalidDataValue, 0},
                                         {"ext", RequestParseError::InvalidDataValue, 0},
                                         {"array16", RequestParseError::InvalidDataValue, 0},
                                         {"intts", RequestParseError::InvalidTimestamp, 0},
                                         {"arr2", RequestParseError::InvalidArrayHeader, 0},
                                         {"empty", RequestParseError::InvalidArrayHeader, 0},
                                         {"cut", RequestParseError::InvalidDataValue, 0}}) {
    auto r = parse_request(c.at(bad.name));
    ASSERT_FALSE(r) << bad.name;
    EXPECT_EQ(r.error().error, bad.e) << bad.name;
    EXPECT_EQ(r.error().len, bad.len) << bad.name;
  }

  auto nil = parse_response(c.at("Rnil"));
  ASSERT_TRUE(nil);
  EXPECT_EQ(testutil::hex(nil->response_data), "c0");  // a nil response stays one byte
  auto map = parse_response(c.at("Rmap"));
  ASSERT_TRUE(map);
  EXPECT_EQ(testutil::hex(map->response_data), "81a26f6bc3");
  EXPECT_EQ(parse_response(c.at("Rid8")).error().error, ResponseParseError::RequestIdWrongLength);
  EXPECT_EQ(parse_response(c.at("Rid8")).error().len, 8u);
  EXPECT_EQ(parse_response(c.at("Rnotbin")).error().error, ResponseParseError::InvalidRequestId);
  EXPECT_EQ(parse_response(c.at("Rarr3")).error().error, ResponseParseError::InvalidArrayHeader);
  EXPECT_EQ(parse_response(c.at("Rnovalue")).error().error, ResponseParseError::InvalidResponseData);
}

}  // namespace
}  // namespace dadezaver_core::node::link_management
