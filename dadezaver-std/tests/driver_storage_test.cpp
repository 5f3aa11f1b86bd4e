// The storage directory: our files read back by python3-msgpack with their exact shapes,
// malformed files made by python3-msgpack loaded as the rules say, owner-only key files, the
// identity file kept aside, the persistent storage's flush, restart, generations and cap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/src/hex.hpp"
#include "dadezaver-core/src/traits.hpp"
#include "dadezaver-std/src/file_identity_store.hpp"
#include "dadezaver-std/src/file_ratchet_store.hpp"
#include "dadezaver-std/src/file_stores.hpp"
#include "dadezaver-std/src/known_destinations.hpp"
#include "dadezaver-std/src/packet_hashlist.hpp"
#include "dadezaver-std/src/storage.hpp"
#include "testing/src/testing.hpp"

namespace {

using namespace dadezaver_std;
using dadezaver_core::identity::Identity;
using dadezaver_core::storage_types::Hash16;
using dadezaver_core::storage_types::Hash32;

std::string py_msgpack(const std::string& script, const std::string& input = {}) {
  return dadur_testing::run_python(dadur_testing::system_python(), "import msgpack, sys, json\n" + script, input);
}

std::string hex(dadur_base::ByteView b) { return dadur_base::hex::encode(b); }

dadur_base::Bytes unhex(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto b = dadur_base::hex::decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : dadur_base::Bytes{};
}

dadur_base::Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return dadur_base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::filesystem::path& p, dadur_base::ByteView b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Hash16 h16(std::uint8_t first, std::uint8_t fill = 0) {
  Hash16 h{};
  h.fill(fill);
  h[0] = first;
  return h;
}

Identity make_identity(std::uint8_t seed) {
  dadezaver_core::traits::DeterministicRandom rng(seed);
  return *Identity::generate(rng);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DriverFiles, KnownDestinationsAreTheExactMsgpackShapes) {
  known_destinations::KnownDestinations map;
  known_destinations::KnownDestEntry a;
  a.timestamp = 1700000000.25;
  a.public_key.fill(7);
  a.app_data = dadur_base::Bytes{1, 2, 3};
  known_destinations::KnownDestEntry b;
  b.timestamp = 3.0;
  b.packet_hash = dadur_base::Bytes(32, 9);
  b.public_key.fill(8);
  map[h16(2)] = a;
  map[h16(1)] = b;
  auto bytes = known_destinations::encode_known_destinations(map);
  ASSERT_TRUE(bytes);
  // python3-msgpack packs the same structure in its shortest forms byte for byte.
  const auto out = py_msgpack(R"PY(
raw = bytes.fromhex(sys.stdin.read())
m = msgpack.unpackb(raw, raw=True, strict_map_key=False)
keys = list(m.keys())
assert all(type(k) is bytes and len(k) == 16 for k in keys), keys
assert keys == sorted(keys)
for v in m.values():
    assert type(v) is list and len(v) == 4
    assert type(v[0]) is float and type(v[1]) is bytes and len(v[2]) == 64
again = msgpack.packb(m, use_bin_type=True)
print("same" if again == raw else "different")
print(m[keys[1]][3].hex(), m[keys[0]][3])
)PY",
                              hex(*bytes));
  EXPECT_EQ(out, "same\n010203 None\n");
  auto back = known_destinations::decode_known_destinations(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
  EXPECT_EQ(*known_destinations::encode_known_destinations(*back), *bytes);
}

TEST(DriverFiles, MalformedFilesFromPythonLoadAsTheRulesSay) {
  const auto files = py_msgpack(R"PY(
pk = bytes(range(64))
good = [1.5, b"\x01" * 32, pk, b"app"]
kd = {
    "a" * 16: [7, None, pk, b""],                    # str key, int time, nil hash, empty app data
    b"\x02" * 15: good,                              # short key: skipped
    b"\x03" * 16: [1.0, b"", pk[:63], None],         # short public key: skipped
    b"\x04" * 16: ["x", b"", pk, None],              # time of a wrong type: skipped
    b"\x05" * 16: [1.0, 5, pk, "text"],              # other hash type: zeros; str app data: none
    b"\x06" * 16: [1.0, b"", pk],                    # three elements: skipped
}
print(msgpack.packb(kd, use_bin_type=True).hex() + "00ff")   # trailing bytes are ignored
print(msgpack.packb([b"\x09" * 32, b"\x09" * 32, b"\x01" * 31, 5, b"\x0a" * 32], use_bin_type=True).hex())
print(msgpack.packb([1, 2], use_bin_type=True).hex())
print(msgpack.packb({"a": 1}, use_bin_type=True).hex())
print(msgpack.packb(kd, use_bin_type=True)[:40].hex())
)PY");
  std::vector<std::string> lines;
  std::istringstream in(files);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  auto kd = known_destinations::decode_known_destinations(unhex(lines[0]));
  ASSERT_TRUE(kd) << kd.error().to_string();
  ASSERT_EQ(kd->size(), 2u);
  Hash16 a{};
  a.fill('a');
  EXPECT_EQ(kd->at(a).timestamp, 7.0);
  EXPECT_EQ(kd->at(a).packet_hash, dadur_base::Bytes(32, 0));
  EXPECT_FALSE(kd->at(a).app_data.has_value());
  EXPECT_EQ(kd->at(h16(5, 5)).packet_hash, dadur_base::Bytes(32, 0));
  EXPECT_FALSE(kd->at(h16(5, 5)).app_data.has_value());

  auto ph = packet_hashlist::decode_packet_hashlist(unhex(lines[1]));
  ASSERT_TRUE(ph);
  EXPECT_EQ(ph->size(), 2u);
  auto not_map = known_destinations::decode_known_destinations(unhex(lines[2]));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().to_string(), "serialization error: known_destinations: expected map");
  auto not_array = packet_hashlist::decode_packet_hashlist(unhex(lines[3]));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().to_string(), "serialization error: packet_hashlist: expected array");
  auto cut = known_destinations::decode_known_destinations(unhex(lines[4]));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().to_string().starts_with("serialization error: msgpack decode error: "));
}

TEST(DriverFiles, StoresRatchetsAndIdentityFiles) {
  dadur_testing::TempDir dir;
  file_stores::FileKnownDestinationsStore kstore(dir.path());
  file_stores::FilePacketHashStore pstore(dir.path());
  EXPECT_TRUE(kstore.load_all()->empty());
  EXPECT_TRUE(pstore.load_all()->empty());
  std::filesystem::create_directory(dir / "known_destinations");  // a directory in its place
  auto unreadable = kstore.load_all();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), error::Error::Kind::Storage);
  std::filesystem::remove(dir / "known_destinations");

  // The 61-byte ratchet file, read back by python3-msgpack.
  file_ratchet_store::FileRatchetStore rstore(dir.path());
  std::array<std::uint8_t, 32> ratchet{};
  ratchet.fill(0x42);
  ASSERT_TRUE(rstore.save_known_ratchet(h16(0xab), ratchet, 1700000000.5));
  const auto rfile = dir / "ratchets" / ("ab" + std::string(30, '0'));
  const auto rbytes = read_all(rfile);
  EXPECT_EQ(rbytes.size(), 61u);
  EXPECT_EQ(py_msgpack("m = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
                       "print(list(m.keys()), m['ratchet'].hex()[:4], repr(m['received']))\n",
                       hex(rbytes)),
            "['ratchet', 'received'] 4242 1700000000.5\n");
  // Upper-case names load; invalid content is deleted; .tmp names are left alone.
  std::filesystem::rename(rfile, dir / "ratchets" / ("AB" + std::string(30, '0')));
  const auto bad = dir / "ratchets" / ("cd" + std::string(30, '0'));
  write_all(bad, unhex(py_msgpack(
                     "print(msgpack.packb({'ratchet': b'x' * 32, 'received': 'soon'}).hex())")));
  const auto extra_key = dir / "ratchets" / ("ef" + std::string(30, '0'));
  write_all(extra_key, unhex(py_msgpack(
                           "print(msgpack.packb({'ratchet': b'y' * 32, 'received': 5, 'note': 'n'}).hex())")));
  const auto tmp = dir / "ratchets" / ("01" + std::string(30, '0') + ".tmp");
  write_all(tmp, dadur_base::Bytes{1});
  auto loaded = rstore.load_known_ratchets();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_TRUE(std::filesystem::exists(tmp));

  // Ratchet keys and the identity are owner-only.
  ASSERT_TRUE(rstore.save_dest_ratchet_keys(h16(1), dadur_base::Bytes{1, 2, 3}));
  EXPECT_EQ(mode_of(dir / "ratchetkeys" / ("01" + std::string(30, '0'))), 0600u);
  write_all(dir / "ratchetkeys" / ("02" + std::string(30, '0')), {});
  auto keys = rstore.load_dest_ratchet_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "ratchetkeys" / ("02" + std::string(30, '0'))));

  file_identity_store::FileIdentityStore istore(dir.path());
  EXPECT_FALSE(istore.load()->identity.has_value());
  const auto id = make_identity(3);
  ASSERT_TRUE(istore.save(id));
  EXPECT_EQ(mode_of(istore.path()), 0600u);
  auto again = istore.load();
  ASSERT_TRUE(again && again->identity);
  EXPECT_EQ(again->identity->hash(), id.hash());
  auto bytes = read_all(istore.path());
  bytes.push_back(0);
  write_all(istore.path(), bytes);
  auto wrong = istore.load();
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->identity.has_value());
  EXPECT_EQ(wrong->wrong_size, 65u);
  auto kept = istore.set_aside();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->filename().string().starts_with("transport_identity.invalid-"));
  EXPECT_EQ(read_all(*kept), bytes);
  EXPECT_FALSE(std::filesystem::exists(istore.path()));
  ASSERT_TRUE(istore.save(id));
  ASSERT_TRUE(istore.wipe());
  EXPECT_FALSE(std::filesystem::exists(istore.path()));
}

TEST(DriverFiles, AtomicWriteKeepsTheTargetWhenTheRenameFails) {
  dadur_testing::TempDir dir;
  const auto target = dir / "packet_hashlist";
  std::filesystem::create_directory(target);  // rename of a file over a directory fails
  auto r = storage::atomic_write(target, dadur_base::Bytes{1, 2});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Failed to rename temp file: ")) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "packet_hashlist.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_FALSE(storage::hex_decode("abc").has_value());
  EXPECT_FALSE(storage::hex_decode("zz").has_value());
  EXPECT_EQ(storage::hex_decode("0aFF"), (dadur_base::Bytes{0x0a, 0xff}));
}

TEST(DriverStorage, FlushRestartAndGenerations) {
  dadur_testing::TempDir dir;
  const auto sdir = dir / "nested/storage";
  {
    auto s = storage::Storage::create(sdir);
    ASSERT_TRUE(s);
    s->flush();  // nothing dirty: no file
    EXPECT_FALSE(std::filesystem::exists(sdir / "known_destinations"));
    const auto id = make_identity(9);
    s->set_identity(h16(0x10), id);
    s->set_identity(h16(0x11), make_identity(10));
    Hash32 p{};
    p.fill(1);
    s->add_packet_hash(p);
    s->flush();
    EXPECT_FALSE(s->known_destinations_dirty());
    EXPECT_FALSE(s->packet_hashes_dirty());
  }
  {
    auto s = storage::Storage::create(sdir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->known_destinations().size(), 2u);
    ASSERT_NE(s->get_identity(h16(0x10)), nullptr);
    EXPECT_EQ(s->get_identity(h16(0x10))->hash(), make_identity(9).hash());
    Hash32 p{};
    p.fill(1);
    EXPECT_TRUE(s->has_packet_hash(p));
    // Re-adding a present hash still marks the filter dirty.
    s->add_packet_hash(p);
    EXPECT_TRUE(s->packet_hashes_dirty());
  }
  // Generations: the 50001st distinct hash retires the current one.
  auto s = storage::Storage::create(dir / "gen");
  ASSERT_TRUE(s);
  auto nth = [](std::uint32_t i) {
    Hash32 h{};
    std::memcpy(h.data(), &i, 4);
    h[31] = 0xee;
    return h;
  };
  for (std::uint32_t i = 0; i < 50001; ++i) s->add_packet_hash(nth(i));
  EXPECT_EQ(s->current_generation_size(), 0u);
  EXPECT_EQ(s->previous_generation_size(), 50001u);
  EXPECT_TRUE(s->has_packet_hash(nth(0)) && s->has_packet_hash(nth(50000)));
  for (std::uint32_t i = 50001; i < 100002; ++i) s->add_packet_hash(nth(i));
  EXPECT_FALSE(s->has_packet_hash(nth(0)));
  EXPECT_TRUE(s->has_packet_hash(nth(50001)));
}

TEST(DriverStorage, FileOnlyEntriesSurviveAndTheCapKeepsMemoryAndTheNewest) {
  dadur_testing::TempDir dir;
  // A file of 2,000 entries with timestamps 1..2000 (their keys sort after the memory ones).
  known_destinations::KnownDestinations file;
  const auto pk = make_identity(1).public_key_bytes();
  for (std::uint32_t i = 0; i < 2000; ++i) {
    known_destinations::KnownDestEntry e;
    e.timestamp = 1.0 + i;
    e.public_key = pk;
    Hash16 h{};
    h[0] = 0xf0;
    std::memcpy(h.data() + 1, &i, 4);
    file[h] = e;
  }
  storage::StorageOptions options;
  options.known_destinations_cap = 800;
  file_stores::FileKnownDestinationsStore store(dir.path());
  // Storage built first (empty dir), the file appears afterwards: nothing of it is in memory.
  auto s = storage::Storage::create(dir.path(), options);
  ASSERT_TRUE(s);
  ASSERT_TRUE(store.save_all(file));
  for (std::uint32_t i = 0; i < 500; ++i) {
    Hash16 h{};
    std::memcpy(h.data() + 1, &i, 4);
    s->set_identity(h, make_identity(static_cast<std::uint8_t>(i)));
  }
  s->flush();
  auto saved = store.load_all();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 800u);
  std::size_t memory = 0;
  double oldest_file = 1e18;
  for (const auto& [h, e] : *saved) {
    if (h[0] == 0xf0) {
      oldest_file = std::min(oldest_file, e.timestamp);
    } else {
      ++memory;
    }
  }
  EXPECT_EQ(memory, 500u);
  EXPECT_EQ(oldest_file, 1701.0);  // the newest 300 of the file: 1701..2000

  // Without a cap problem, file-only entries stay in the file through a flush.
  dadur_testing::TempDir dir2;
  auto t = storage::Storage::create(dir2.path());
  file_stores::FileKnownDestinationsStore store2(dir2.path());
  ASSERT_TRUE(store2.save_all(file));
  t->set_identity(h16(1), make_identity(5));
  t->flush();
  EXPECT_EQ(store2.load_all()->size(), 2001u);
  EXPECT_EQ(t->known_destinations().size(), 1u);
  // A damaged file is overwritten with the memory entries alone.
  write_all(store2.path(), dadur_base::Bytes{0x93, 0x01});
  t->set_identity(h16(2), make_identity(6));
  t->flush();
  EXPECT_EQ(store2.load_all()->size(), 2u);
}

TEST(DriverStorage, RatchetsWriteThroughAndExpire) {
  dadur_testing::TempDir dir;
  auto s = storage::Storage::create(dir.path());
  ASSERT_TRUE(s);
  std::array<std::uint8_t, 32> r{};
  r.fill(3);
  s->remember_known_ratchet(h16(0x21), r, 0);
  const auto file = dir / "ratchets" / ("21" + std::string(30, '0'));
  ASSERT_TRUE(std::filesystem::exists(file));
  s->store_dest_ratchet_keys(h16(0x22), dadur_base::Bytes{5, 5});
  EXPECT_EQ(mode_of(dir / "ratchetkeys" / ("22" + std::string(30, '0'))), 0600u);
  // Reloaded, a ratchet from before the start counts as received at node time 0.
  auto again = storage::Storage::create(dir.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->get_known_ratchet(h16(0x21)).has_value());
  EXPECT_EQ(again->get_known_ratchet(h16(0x21))->received_at, 0u);
  EXPECT_EQ(again->load_dest_ratchet_keys(h16(0x22)), (dadur_base::Bytes{5, 5}));
  EXPECT_EQ(again->expire_known_ratchets(10, 0), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DriverStorage, DirectoryThatCannotBeCreated) {
  dadur_testing::TempDir dir;
  write_all(dir / "file", dadur_base::Bytes{1});
  auto s = storage::Storage::create(dir / "file" / "sub");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("storage error: Failed to create storage dir: ")) << s.error().to_string();
}

}  // namespace
