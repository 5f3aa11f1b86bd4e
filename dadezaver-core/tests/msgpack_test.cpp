#include <gtest/gtest.h>

#include "dadezaver-core/src/destination.hpp"
#include "dadezaver-core/src/resource/compression.hpp"
#include "dadezaver-core/src/resource/msgpack.hpp"
#include "dadezaver-core/src/resource/resource.hpp"
#include "dadezaver-core/tests/python_ref.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_core::resource;
using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::run_ref;
using dadezaver_core::testutil::trim;
using dadezaver_core::testutil::unhex;
using dadur_base::Bytes;

ResourceAdvertisement sample(std::size_t hashes) {
  ResourceAdvertisement a;
  a.transfer_size = 70000;
  a.data_size = 65536;
  a.part_count = 151;
  a.resource_hash.fill(0x11);
  a.random_hash = {1, 2, 3, 4};
  a.data_hash.fill(0x22);
  a.flags.encrypted = true;
  a.flags.has_metadata = true;
  a.hashmap.assign(4 * hashes, 0x5A);
  return a;
}

TEST(Msgpack, WritersAndReaders) {
  struct U { std::uint64_t v; const char* hex; };
  for (auto c : {U{127, "7f"}, U{128, "cc80"}, U{255, "ccff"}, U{256, "cd0100"}, U{65535, "cdffff"},
                 U{65536, "ce00010000"}, U{1ull << 32, "cf0000000100000000"}}) {
    Bytes b;
    msgpack::write_uint(b, c.v);
    EXPECT_EQ(hex(b), c.hex);
    std::size_t cur = 0;
    EXPECT_EQ(*msgpack::read_msgpack_uint(b, cur), c.v);
    EXPECT_EQ(cur, b.size());
  }
  for (Bytes bad : {Bytes{0xFF}, Bytes{0xD0, 1}, Bytes{0xCD, 1}}) {
    std::size_t cur = 0;
    EXPECT_FALSE(msgpack::read_msgpack_uint(bad, cur));
  }
  Bytes f = {0xCA, 0x3F, 0x80, 0x00, 0x00};
  std::size_t cur = 0;
  EXPECT_EQ(*msgpack::read_float64(f, cur), 1.0);
  Bytes d;
  msgpack::write_float64(d, 0.25);
  cur = 0;
  EXPECT_EQ(*msgpack::read_float64(d, cur), 0.25);
  Bytes str = {0xA1, 'x'};
  cur = 0;
  EXPECT_FALSE(msgpack::read_msgpack_bin(str, cur));

  // Nesting is walked without recursion: a million nested arrays.
  Bytes deep(1'000'000, 0x91);
  deep.push_back(0x00);
  cur = 0;
  EXPECT_TRUE(msgpack::skip_msgpack_value(deep, cur));
  EXPECT_EQ(cur, deep.size());
  deep.pop_back();
  cur = 0;
  EXPECT_FALSE(msgpack::skip_msgpack_value(deep, cur));
  Bytes raw = {0x92, 0x01, 0xA2, 'h', 'i', 0xC0};
  cur = 0;
  auto v = msgpack::read_msgpack_raw_value(raw, cur);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 5u);
}

TEST(Msgpack, AdvertisementReadByPythonMsgpack) {
  for (std::size_t hashes : {0u, 74u}) {
    auto a = sample(hashes);
    auto packed = a.pack();
    if (hashes == 0) {
      EXPECT_EQ(hex(dadur_base::ByteView(packed).last(2)), "c400");
    } else {
      EXPECT_EQ(hex(dadur_base::ByteView(packed).subspan(packed.size() - 299, 3)), "c50128");
    }
    auto out = trim(run_ref("import msgpack\nd = msgpack.unpackb(h('" + hex(packed) + "'))\n"
                            "print(d['t'], d['d'], d['n'], d['h'].hex(), d['r'].hex(), d['i'], d['l'], d['q'],"
                            " d['f'], len(d['m']), list(d.keys()))\n"));
    EXPECT_EQ(out, "70000 65536 151 " + hex(a.resource_hash) + " 01020304 1 1 None 33 " +
                       std::to_string(4 * hashes) + " ['t', 'd', 'n', 'h', 'r', 'o', 'i', 'l', 'q', 'f', 'm']");
    EXPECT_EQ(*ResourceAdvertisement::unpack(packed), a);
  }
}

TEST(Msgpack, PythonAdvertisementsReadByOurs) {
  struct Case { const char* name; const char* python; bool ok; };
  const std::string base =
      "{'t': 1000, 'd': 900, 'n': 3, 'h': bytes([1])*32, 'r': bytes([2])*4, 'o': bytes([3])*32, 'i': 1, 'l': 1,"
      " 'q': None, 'f': 1, 'm': bytes(12)}";
  const Case cases[] = {
      {"plain", "d = B", true},
      {"n above 32 bits", "d = B; d['n'] = 2**32 + 5", true},
      {"bin8 max", "d = B; d['m'] = bytes(255)", true},
      {"bin16 min", "d = B; d['m'] = bytes(256)", true},
      {"bin16 max", "d = B; d['m'] = bytes(65535)", true},
      {"bin32", "d = B; d['m'] = bytes(65536)", true},
      {"reordered", "d = dict(reversed(list(B.items())))", true},
      {"extra keys", "d = dict(B); d['x'] = [1, [2, {'k': [3, None]}]]; d['long'] = {'a': b'zz'}", true},
      {"request id", "d = B; d['q'] = b'abcd'", true},
      {"flags 255", "d = B; d['f'] = 255", true},
      {"str for bin", "d = B; d['h'] = 'a' * 32", false},
      {"h of 31", "d = B; d['h'] = bytes(31)", false},
      {"h of 33", "d = B; d['h'] = bytes(33)", false},
      {"r of 3", "d = B; d['r'] = bytes(3)", false},
      {"missing q", "d = dict(B); del d['q']", false},
      {"ext value", "d = dict(B); d['x'] = msgpack.ExtType(1, b'ab')", false},
      {"map16 value", "d = dict(B); d['x'] = {str(i): i for i in range(16)}", false},
      {"str32 value", "d = dict(B); d['x'] = msgpack.packb('a') and 'a' * 70000", true},
      {"map16 top level", "d = dict(B); d.update({str(i) * 2: i for i in range(5)})", false},
      {"negative n", "d = B; d['n'] = -1", false},
  };
  std::string script = "import msgpack\nB = " + base + "\nouts = []\n";
  for (const auto& c : cases) script += std::string(c.python) + "\nouts.append(msgpack.packb(d, use_bin_type=True).hex())\nB = " + base + "\n";
  script += "print('\\n'.join(outs))\n";
  auto out = run_ref(script);
  std::vector<std::string> lines;
  for (std::size_t pos = 0, next; pos < out.size(); pos = next + 1) {
    next = out.find('\n', pos);
    if (next == std::string::npos) next = out.size();
    if (next > pos) lines.push_back(out.substr(pos, next - pos));
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto bytes = unhex(lines[i]);
    auto a = ResourceAdvertisement::unpack(bytes);
    // A str32 value is refused too; the subset has no str32.
    const bool want = cases[i].ok && std::string(cases[i].name) != "str32 value";
    EXPECT_EQ(a.has_value(), want) << cases[i].name;
    if (!a) {
      EXPECT_EQ(a.error(), ResourceError::InvalidAdvertisement);
      continue;
    }
    const std::string name = cases[i].name;
    if (name == "n above 32 bits") {
      EXPECT_EQ(a->part_count, 5u);
    }
    if (name == "bin32") {
      EXPECT_EQ(a->hashmap.size(), 65536u);
    }
    if (name == "request id") {
      EXPECT_EQ(*a->request_id, dadur_base::to_bytes("abcd"));
    }
    if (name == "flags 255") {
      EXPECT_TRUE(a->flags.encrypted && a->flags.compressed && a->flags.split && a->flags.is_request &&
                  a->flags.is_response && a->flags.has_metadata);
      EXPECT_EQ(a->flags.to_bits(), 63u);
    }
  }
  EXPECT_FALSE(ResourceAdvertisement::unpack(Bytes{0x80}));
  EXPECT_FALSE(ResourceAdvertisement::unpack(Bytes{}));
  // An extra key holding a million nested arrays: stepped over, then the missing keys fail it.
  Bytes deep = {0x81, 0xA1, 'x'};
  deep.insert(deep.end(), 1'000'000, 0x91);
  deep.push_back(0x01);
  EXPECT_EQ(ResourceAdvertisement::unpack(deep).error(), ResourceError::InvalidAdvertisement);
}

TEST(Msgpack, HashmapUpdateAndRatchetListReadByPythonMsgpack) {
  Bytes hmu(32, 0x77);
  hmu.push_back(0x92);
  msgpack::write_uint(hmu, 300);
  msgpack::write_bin(hmu, Bytes(296, 0x0F));
  using namespace dadezaver_core;
  Bytes seed(64, 9);
  auto id = *identity::Identity::from_private_key_bytes(seed);
  auto d = *destination::Destination::create(id, destination::Direction::In, packet::DestinationType::Single, "a", {});
  for (int i = 0; i < 17; ++i) {
    Bytes secret(32, static_cast<std::uint8_t>(i));
    d.ratchets.push_back(*identity::RatchetEntry::from_private(std::span<const std::uint8_t, 32>(secret.data(), 32), 0));
  }
  auto list = *d.serialize_ratchets_signed();
  Bytes lb(list.data(), list.data() + list.size());
  auto out = trim(run_ref("import msgpack\nu = msgpack.unpackb(h('" + hex(dadur_base::ByteView(hmu).subspan(32)) +
                          "'))\nm = msgpack.unpackb(h('" + hex(lb) + "'))\n"
                          "inner = msgpack.unpackb(m['ratchets'])\n"
                          "print(u[0], len(u[1]), sorted(m.keys()), len(m['signature']), len(inner), inner[16].hex())\n"));
  EXPECT_EQ(out, "300 296 ['ratchets', 'signature'] 64 17 " + hex(Bytes(32, 16)));
}

TEST(Compression, AgainstPythonAndTheBzip2Command) {
  Bytes data;
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<std::uint8_t>("resource data "[i % 14]));
  auto c = compression::bz2_compress(data);
  ASSERT_TRUE(c);
  EXPECT_LT(c->size(), data.size());
  auto py = trim(run_ref("import bz2\nprint(bz2.decompress(h('" + hex(*c) + "')) == h('" + hex(data) +
                         "'), bz2.compress(h('" + hex(data) + "')).hex())"));
  ASSERT_EQ(py.substr(0, 5), "True ");
  auto back = compression::bz2_decompress(unhex(py.substr(5)), data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  auto cmd = dadur_testing::run_process({"bzip2", "-c"}, std::string(data.begin(), data.end()));
  ASSERT_EQ(cmd.exit_code, 0);
  auto from_cmd = compression::bz2_decompress(dadur_base::as_bytes(cmd.out), data.size());
  ASSERT_TRUE(from_cmd);
  EXPECT_EQ(*from_cmd, data);

  EXPECT_EQ(compression::bz2_decompress(dadur_base::ByteView(*c).first(c->size() / 2), data.size()).error(),
            ResourceError::DecompressionFailed);
  EXPECT_EQ(compression::bz2_decompress(Bytes(50, 7), 10).error(), ResourceError::DecompressionFailed);
  auto empty = compression::bz2_compress({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(compression::bz2_decompress(*empty, 0)->size(), 0u);
}

TEST(Compression, CeilingIsEightTimesTheFirstCapacity) {
  // Expected size 0: first capacity 1,024, ceiling 8,192.
  EXPECT_EQ(compression::decompression_ceiling(0), 8192u);
  EXPECT_EQ(compression::decompression_ceiling(10000), 88000u);
  EXPECT_EQ(compression::decompression_ceiling(1ull << 62), UINT64_MAX);
  auto at = compression::bz2_compress(Bytes(8192, 0));
  auto over = compression::bz2_compress(Bytes(8193, 0));
  EXPECT_EQ(compression::bz2_decompress(*at, 0)->size(), 8192u);
  EXPECT_EQ(compression::bz2_decompress(*over, 0).error(), ResourceError::DecompressionFailed);
  // A bomb: 50 MB of zeros declared as 100 bytes is refused at the ceiling.
  auto bomb = compression::bz2_compress(Bytes(50'000'000, 0));
  ASSERT_TRUE(bomb);
  EXPECT_EQ(compression::bz2_decompress(*bomb, 100).error(), ResourceError::DecompressionFailed);
  // A declared size of 2^62 takes memory only for what the data yields.
  auto small = compression::bz2_compress(Bytes(1000, 3));
  auto out = compression::bz2_decompress(*small, 1ull << 62);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1000u);
  EXPECT_LE(out->capacity(), 64u * 1024u);
}

}  // namespace
