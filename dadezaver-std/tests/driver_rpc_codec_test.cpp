// RPC bodies against Python itself: requests pickled with protocols 2 to 5 and packed by
// python3-msgpack, replies read back by pickle.loads and msgpack.unpackb, pickles that import
// or call refused with nothing run, and the interpretation rules of the request dictionary.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <malloc.h>

#include "base/src/hex.hpp"
#include "dadezaver-core/tests/link_mesh.hpp"
#include "dadezaver-std/src/rpc/handlers.hpp"
#include "dadezaver-std/src/rpc/pickle.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_std::rpc::pickle;
using K = RpcRequest::Kind;

std::vector<std::string> python_lines(const std::string& script, const std::string& input = {}) {
  const auto out = dadur_testing::run_python(dadur_testing::system_python(),
                                             "import pickle, msgpack, sys, json, os\n" + script, input);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

dadur_base::Bytes unhex(const std::string& text) {
  auto b = dadur_base::hex::decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : dadur_base::Bytes{};
}

struct RequestCase {
  const char* python;  // the request dictionary as Python source
  K kind;
  const char* hash_hex;  // expected hash field, or ""
};

const RequestCase kRequests[] = {
    {R"({"get": "interface_stats"})", K::GetInterfaceStats, ""},
    {R"({"get": "link_count"})", K::GetLinkCount, ""},
    {R"({"get": "link_table"})", K::GetLinkTable, ""},
    {R"({"get": "path_table", "max_hops": 3})", K::GetPathTable, ""},
    {R"({"get": "rate_table"})", K::GetRateTable, ""},
    {R"({"get": "next_hop", "destination_hash": b"\x01" * 16})", K::GetNextHop, "01010101010101010101010101010101"},
    {R"({"get": "next_hop_if_name", "destination_hash": b"\x02\x03"})", K::GetNextHopIfName, "0203"},
    {R"({"get": "first_hop_timeout", "destination_hash": b"\x04"})", K::GetFirstHopTimeout, "04"},
    {R"({"get": "packet_rssi", "packet_hash": b"\x05"})", K::GetPacketRssi, "05"},
    {R"({"get": "packet_snr", "packet_hash": b"\x06"})", K::GetPacketSnr, "06"},
    {R"({"get": "packet_q", "packet_hash": b"\x07"})", K::GetPacketQ, "07"},
    {R"({"get": "blackholed_identities"})", K::GetBlackholedIdentities, ""},
    {R"({"drop": "path", "destination_hash": b"\x08"})", K::DropPath, "08"},
    {R"({"drop": "all_via", "destination_hash": b"\x09"})", K::DropAllVia, "09"},
    {R"({"drop": "announce_queues"})", K::DropAnnounceQueues, ""},
    {R"({"blackhole_identity": b"\x0a", "until": 12.5, "reason": "spam"})", K::BlackholeIdentity, "0a"},
    {R"({"unblackhole_identity": b"\x0b"})", K::UnblackholeIdentity, "0b"},
    {R"({"destination_data": "used", "destination_hash": b"\x0c"})", K::DestinationDataUsed, "0c"},
    {R"({"destination_data": "retain", "destination_hash": b"\x0d"})", K::DestinationDataRetain, "0d"},
    {R"({"destination_data": "unretain", "destination_hash": b"\x0e"})", K::DestinationDataUnretain, "0e"},
};

TEST(DriverRpcCodec, EveryRequestKindFromPythonPickleAndMsgpack) {
  std::string script = "reqs = [\n";
  for (const auto& c : kRequests) script += std::string("  ") + c.python + ",\n";
  script += R"PY(]
for r in reqs:
    print(" ".join([pickle.dumps(r, protocol=p).hex() for p in (2, 3, 4, 5)] + [msgpack.packb(r, use_bin_type=True).hex()]))
)PY";
  const auto lines = python_lines(script);
  ASSERT_EQ(lines.size(), std::size(kRequests));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    int form = 0;
    for (std::string w; words >> w; ++form) {
      SCOPED_TRACE(std::string(kRequests[i].python) + " form " + std::to_string(form));
      auto parsed = parse_request(unhex(w));
      if (form == 0 && std::string_view(kRequests[i].hash_hex).size() > 0) {
        // Protocol 2 has no bytes opcode: Python writes bytes as a call of _codecs.encode,
        // which the data-only reader refuses.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), "pickle error: deserialize: opcode GLOBAL not allowed");
        continue;
      }
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(parsed->second, form < 4 ? Codec::Pickle : Codec::Msgpack);
      EXPECT_EQ(parsed->first.kind, kRequests[i].kind);
      EXPECT_EQ(dadur_base::hex::encode(parsed->first.hash), kRequests[i].hash_hex);
      if (kRequests[i].kind == K::GetPathTable) {
        EXPECT_EQ(parsed->first.max_hops, 3);
      }
      if (kRequests[i].kind == K::BlackholeIdentity) {
        EXPECT_EQ(parsed->first.until, 12.5);
        EXPECT_EQ(parsed->first.reason, "spam");
      }
    }
  }
}

struct RuleCase {
  const char* python;  // a Python expression for the body bytes
  const char* result;  // kind name, or the error's display text
};

const RuleCase kRules[] = {
    {R"(b"\x80")", "pickle error: deserialize: pickle data was truncated"},
    {R"(b"")", "invalid message format: msgpack decode: unexpected end of input"},
    {R"(pickle.dumps({"get": "link_count"}, protocol=0))", "invalid message format: expected dict"},
    {R"(msgpack.packb([1, 2]))", "invalid message format: expected dict"},
    {R"(pickle.dumps({"get": "path_table", "max_hops": 2.0}, protocol=2))", "GetPathTable { max_hops: None }"},
    {R"(pickle.dumps({"get": "path_table", "max_hops": -1}, protocol=4))", "GetPathTable { max_hops: Some(-1) }"},
    {R"(pickle.dumps({"get": 5, "drop": "path", "destination_hash": b"\x01"}, protocol=3))",
     "DropPath { destination_hash: [1] }"},
    {R"(msgpack.packb({"get": "next_hop", "destination_hash": "text"}))",
     "invalid message format: missing destination_hash"},
    {R"(msgpack.packb({"get": "packet_q"}))", "invalid message format: missing packet_hash"},
    {R"(pickle.dumps({"blackhole_identity": b"\x01", "until": 5}, protocol=3))",
     "BlackholeIdentity { identity_hash: [1], until: None, reason: None }"},
    {R"(msgpack.packb({"destination_data": "other"}))", "invalid message format: missing destination_hash"},
    {R"(msgpack.packb({"destination_data": "other", "destination_hash": b"\x01"}))",
     "invalid message format: unknown destination_data operation: other"},
    {R"(msgpack.packb({"get": "nothing"}))", "invalid message format: unknown get command: nothing"},
    {R"(msgpack.packb({"drop": "all"}))", "invalid message format: unknown drop command: all"},
    {R"(msgpack.packb({"other": 1}))", "invalid message format: unrecognized request"},
    // A map with "get" twice: the later value wins.
    {R"(b"\x82\xa3get\xaalink_count\xa3get\xaalink_table")", "GetLinkTable"},
    {R"(msgpack.packb({1.5: 1}))", "invalid message format: unsupported msgpack map key"},
    {R"(b"\x81\xc0\x01")", "invalid message format: unsupported msgpack map key"},
    {R"(msgpack.packb({2**64 - 1: 1}))", "invalid message format: msgpack integer key out of range"},
    {R"(msgpack.packb({"get": "link_count", "x": 2**64 - 1}))", "GetLinkCount"},
    {R"(b"\x81\xa3get\xc7\x01\x05\x00")", "invalid message format: unexpected msgpack ext type"},
    {R"(b"\x81\xa3get\xa2\xff\xfe")", "invalid message format: non-utf8 msgpack string"},
    {R"(msgpack.packb({"get": "link_count"}) + b"\xc1")", "GetLinkCount"},
};

TEST(DriverRpcCodec, InterpretationRules) {
  std::string script = "bodies = [\n";
  for (const auto& c : kRules) script += std::string("  ") + c.python + ",\n";
  script += "]\nfor b in bodies:\n    print(b.hex())\n";
  const auto lines = python_lines(script);
  ASSERT_EQ(lines.size(), std::size(kRules));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kRules[i].python);
    auto parsed = parse_request(unhex(lines[i]));
    const std::string got = parsed ? parsed->first.debug() : parsed.error().to_string();
    EXPECT_EQ(got, kRules[i].result);
  }
  // Nesting past 1024 levels is a decoding failure, not a crash.
  dadur_base::Bytes deep(5000, 0x91);
  deep.push_back(0xc0);
  auto d = parse_request(deep);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with("invalid message format: msgpack decode: "));
}

TEST(DriverRpcCodec, PicklesThatImportOrCallAreRefusedAndNothingRuns) {
  dadur_testing::TempDir dir;
  const auto marker = dir / "ran";
  const std::string body = R"PY(
class Evil:
    def __reduce__(self):
        return (os.system, ("touch " + MARKER,))
for p in (2, 3, 4, 5):
    print(pickle.dumps({"get": "link_count", "x": Evil()}, protocol=p).hex())
print(pickle.dumps({"get": "link_count", "x": Evil()}, protocol=0).hex())
print((b"\x80\x02cos\nsystem\nX\x04\x00\x00\x00truer." ).hex())
print(pickle.dumps({"get": "link_count", "x": complex(1, 2)}, protocol=2).hex())
)PY";
  const auto lines = python_lines("MARKER = '" + marker.string() + "'\n" + body);
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& l : lines) {
    auto parsed = parse_request(unhex(l));
    ASSERT_FALSE(parsed);
    const auto text = parsed.error().to_string();
    EXPECT_TRUE(text.find("not allowed") != std::string::npos || text.find("expected dict") != std::string::npos)
        << text;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(DriverRpcCodec, ValuesRoundTripThroughPythonPickle) {
  // Python pickles a value with every protocol; we decode and re-encode in protocol 3; Python
  // compares what it reads back with the original.
  const std::string value = R"PY(v = {
  "none": None, "t": True, "f": False, "small": 7, "neg": -70000, "i64": 2**62, "big": 2**100, "nbig": -2**80,
  "float": -1.25e-300, "bytes": b"\x00\xff" * 200, "text": "h\u00e9llo \u2603", "list": [1, [2, [3]], (4, 5)],
  "tuple": (1, "a", b"b", None), "t4": (1, 2, 3, 4), "empty": ((), [], {}),
  "set": {1, 2, 3}, "fs": frozenset({"a", "b"}), 5: "int key", b"k": "bytes key", (1, 2): "tuple key",
}
shared = [1, 2]
v["shared"] = [shared, shared]
)PY";
  // Protocols 2 and 3 write sets (and protocol 2 bytes) as calls, which are refused: they get
  // the value without those.
  const std::string forms = value + R"PY(
v3 = {k: x for k, x in v.items() if k not in ("set", "fs")}
v2 = {k: x for k, x in v3.items() if k not in ("bytes", b"k", "tuple")}
print(pickle.dumps(v2, protocol=2).hex())
print(pickle.dumps(v3, protocol=3).hex())
print(pickle.dumps(v, protocol=4).hex())
print(pickle.dumps(v, protocol=5).hex())
)PY";
  const auto pickles = python_lines(forms);
  ASSERT_EQ(pickles.size(), 4u);
  std::string ours;
  for (const auto& p : pickles) {
    auto decoded = decode_pickle(unhex(p));
    ASSERT_TRUE(decoded) << decoded.error();
    auto encoded = serialize_response(*decoded, Codec::Pickle);
    ASSERT_TRUE(encoded);
    EXPECT_EQ((*encoded)[0], 0x80);
    EXPECT_EQ((*encoded)[1], 0x03);
    ours += dadur_base::hex::encode(*encoded) + "\n";
  }
  const auto verdicts = python_lines(value + R"PY(
v3 = {k: x for k, x in v.items() if k not in ("set", "fs")}
v2 = {k: x for k, x in v3.items() if k not in ("bytes", b"k", "tuple")}
for line, want in zip(sys.stdin, (v2, v3, v, v)):
    print(pickle.loads(bytes.fromhex(line.strip())) == want)
)PY",
                                     ours);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"True", "True", "True", "True"}));
}

// The pickle opcodes of `parts`, each repeated as often as given, after PROTO 2.
dadur_base::Bytes pickle_of(std::initializer_list<std::pair<std::string_view, std::size_t>> parts) {
  dadur_base::Bytes out{0x80, 0x02};
  for (const auto& [piece, times] : parts)
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Hostile pickles fail their message with a clear error and nothing more: nesting that would
// exhaust the stack, values that double at every step, a list that holds itself.
TEST(DriverRpcCodec, HostilePicklesFailTheMessageOnly) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    dadur_base::Bytes body;
    std::string error;
  };
  // A list of two references to the list before it, forty times over: ] then
  // (PUT 0, POP, MARK, GET 0, GET 0, LIST) x 40.
  const auto shared_lists = pickle_of({{"]"sv, 1}, {"q\x00" "0(h\x00h\x00l"sv, 40}, {"."sv, 1}});
  // 500,000 bytes, then DUP TUPLE2 twelve times.
  dadur_base::Bytes heavy = pickle_of({{"B\x20\xa1\x07\x00"sv, 1}});
  heavy.insert(heavy.end(), 500'000, 'x');
  for (int i = 0; i < 12; ++i) heavy.insert(heavy.end(), {'2', 0x86});
  heavy.push_back('.');
  const std::string heavy_limit = std::to_string(heavy.size() + (1u << 20));
  const Case cases[] = {
      {"200,000 nested one-tuples", pickle_of({{")"sv, 1}, {"\x85"sv, 200'000}, {"."sv, 1}}),
       "nesting deeper than 1024 levels"},
      {"200,000 marks closed as tuples", pickle_of({{"("sv, 200'000}, {"t"sv, 200'000}, {"."sv, 1}}),
       "nesting deeper than 1024 levels"},
      {"5,000 nested lists", pickle_of({{"("sv, 5'000}, {"l"sv, 5'000}, {"."sv, 1}}), "nesting deeper than 1024 levels"},
      {"DUP TUPLE2 forty times (84 bytes)", pickle_of({{"N"sv, 1}, {"2\x86"sv, 40}, {"."sv, 1}}),
       "pickle produces more than 100000 values"},
      {"a list shared forty levels deep", shared_lists, "pickle produces more than 100000 values"},
      {"a payload doubled by sharing", heavy, "pickle produces more than " + heavy_limit + " bytes of data"},
      {"a list appended to itself (9 bytes)", unhex("80025d71006800612e"), "a container holds itself"},
      {"a list holding a dict that holds the list", unhex("80025d71007d7101284b01680075612e"),
       "a container holds itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_pickle(c.body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
    auto parsed = parse_request(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(), "pickle error: deserialize: " + c.error);
  }
  EXPECT_EQ(cases[3].body.size(), 84u);
  EXPECT_EQ(cases[6].body.size(), 9u);

  // Self-holding lists, refused or dropped before the end, leave nothing behind: read many
  // times, the heap in use stays where it was.
  const auto cycle = unhex("80025d71006800612e");
  const auto dropped_cycle = unhex("80025d7100680061304e2e");  // the list popped, None returned
  EXPECT_EQ(decode_pickle(dropped_cycle), RpcValue(PyNone{}));
  const auto before = mallinfo2().uordblks;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FALSE(decode_pickle(cycle));
    EXPECT_TRUE(decode_pickle(dropped_cycle));
  }
  const auto after = mallinfo2().uordblks;
  EXPECT_LT(after > before ? after - before : 0, 64u * 1024u);

  // What real messages use stays well inside the limits.
  auto deep_ok = decode_pickle(pickle_of({{")"sv, 1}, {"\x85"sv, 1000}, {"."sv, 1}}));
  EXPECT_TRUE(deep_ok) << deep_ok.error();
  auto wide_ok = decode_pickle(pickle_of({{"]("sv, 1}, {"N"sv, 30'000}, {"e."sv, 1}}));
  ASSERT_TRUE(wide_ok) << wide_ok.error();
  EXPECT_EQ(std::get<PyList>(wide_ok->v).items.size(), 30'000u);
}

// Every reply the node sends, from an engine with an interface, a path, a link and a rate entry:
// Python's pickle reads ours and writes it again with protocols 3, 4 and 5; each of those reads
// here as the same value.
TEST(DriverRpcCodec, EveryReplyRoundTripsThroughPythonPickle) {
  using dadezaver_core::testutil::LinkMesh;
  LinkMesh m;
  const int a = m.add_node(true), b = m.add_node();
  m.wire(a, 1, b, 1);
  auto served = m.serve(b);
  auto ann = m[b].announce_destination(served.hash, std::nullopt);
  ASSERT_TRUE(ann);
  m.take(b, std::move(*ann));
  m.advance(10'000);
  m.open_link(a, b, served);
  ASSERT_EQ(m[a].links.size(), 1u);
  ASSERT_NE(m[a].storage().get_path(served.hash.bytes), nullptr);

  dadezaver_std::rpc::handlers::InterfaceMaps maps;
  maps.counters = std::make_shared<dadezaver_std::interfaces::InterfaceCountersMap>();
  auto counters = std::make_shared<dadezaver_std::interfaces::InterfaceCounters>();
  counters->rx_bytes = 5'000'000'000;
  counters->tx_bytes = 1234;
  maps.counters->counters[1] = counters;
  std::mutex status_mutex;
  const std::map<std::uint64_t, bool> status{{1, true}};
  maps.status_mutex = &status_mutex;
  maps.status = &status;

  const dadur_base::Bytes dest(served.hash.bytes.begin(), served.hash.bytes.end());
  std::vector<RpcRequest> requests;
  for (int k = 0; k <= static_cast<int>(K::DestinationDataUnretain); ++k) {
    RpcRequest r;
    r.kind = static_cast<K>(k);
    r.hash = dest;
    if (r.kind == K::GetPathTable) r.max_hops = 3;
    requests.push_back(std::move(r));
  }
  const auto start = std::chrono::steady_clock::now();
  std::string ours;
  std::vector<RpcValue> values;
  for (const auto& r : requests) {
    auto reply = dadezaver_std::rpc::handlers::handle_request(r, m[a], start, maps, 2, Codec::Pickle);
    ASSERT_TRUE(reply) << kind_name(r.kind) << ": " << reply.error().to_string();
    auto value = decode_pickle(*reply);
    ASSERT_TRUE(value) << kind_name(r.kind) << ": " << value.error();
    values.push_back(std::move(*value));
    ours += dadur_base::hex::encode(*reply) + "\n";
  }
  // The replies are not all empty: the stats, the link and the path are there.
  EXPECT_NE(values[static_cast<int>(K::GetInterfaceStats)].repr().find("'rxb': 5000000000"), std::string::npos);
  EXPECT_EQ(std::get<PyList>(values[static_cast<int>(K::GetLinkTable)].v).items.size(), 1u);
  EXPECT_EQ(std::get<PyList>(values[static_cast<int>(K::GetPathTable)].v).items.size(), 1u);

  const auto lines = python_lines(R"PY(
for line in sys.stdin:
    v = pickle.loads(bytes.fromhex(line.strip()))
    print(" ".join(pickle.dumps(v, protocol=p).hex() for p in (3, 4, 5)))
)PY",
                                  ours);
  ASSERT_EQ(lines.size(), requests.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(std::string(kind_name(requests[i].kind)));
    std::istringstream words(lines[i]);
    int forms = 0;
    for (std::string w; words >> w; ++forms) {
      auto back = decode_pickle(unhex(w));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, values[i]) << back->repr() << " vs " << values[i].repr();
    }
    EXPECT_EQ(forms, 3);
  }
}

TEST(DriverRpcCodec, RepliesInTheRequestsCodec) {
  auto reply = pickle_dict({
      {pickle_str("interfaces"), RpcValue(PyList{{pickle_dict({{pickle_str("name"), pickle_str("udp_0")},
                                                               {pickle_str("rxb"), RpcValue(std::int64_t{5000000000})},
                                                               {pickle_str("rxs"), RpcValue(1.5)},
                                                               {pickle_str("peers"), RpcValue(PyNone{})}})}})},
      {pickle_str("transport_id"), pickle_bytes(dadur_base::Bytes(16, 0xaa))},
      {pickle_str("neg"), RpcValue(std::int64_t{-3})},
      {pickle_str("ok"), RpcValue(true)},
  });
  auto m = serialize_response(reply, Codec::Msgpack);
  auto p = serialize_response(reply, Codec::Pickle);
  ASSERT_TRUE(m && p);
  const auto lines = python_lines(R"PY(
m, p = sys.stdin.read().split()
a = msgpack.unpackb(bytes.fromhex(m), raw=False)
b = pickle.loads(bytes.fromhex(p))
expected = {"interfaces": [{"name": "udp_0", "rxb": 5000000000, "rxs": 1.5, "peers": None}],
            "transport_id": b"\xaa" * 16, "neg": -3, "ok": True}
print(a == expected, b == expected, list(a.keys()) == sorted(a.keys()))
# The shortest forms and float64, as python3-msgpack writes them.
print(msgpack.packb(a, use_bin_type=True) == bytes.fromhex(m))
)PY",
                                 dadur_base::hex::encode(*m) + " " + dadur_base::hex::encode(*p));
  EXPECT_EQ(lines, (std::vector<std::string>{"True True True", "True"}));

  auto big = serialize_response(RpcValue(BigInt{dadur_base::Bytes(9, 0x01)}), Codec::Msgpack);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().to_string().starts_with("invalid message format: cannot msgpack-encode response value: "));
  PySet set;
  set.items.insert(RpcValue(std::int64_t{1}));
  auto set_m = serialize_response(RpcValue(set), Codec::Msgpack);
  ASSERT_FALSE(set_m);
  auto set_p = serialize_response(RpcValue(set), Codec::Pickle);
  ASSERT_TRUE(set_p);
  EXPECT_EQ(python_lines("print(pickle.loads(bytes.fromhex(sys.stdin.read())) == {1})", dadur_base::hex::encode(*set_p)),
            std::vector<std::string>{"True"});
  PyDict float_key;
  float_key.items[RpcValue(1.5)] = RpcValue(true);
  auto fk = serialize_response(RpcValue(float_key), Codec::Msgpack);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().to_string(), "invalid message format: unsupported msgpack map key: 1.5");
}

}  // namespace
