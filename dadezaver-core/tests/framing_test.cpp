// HDLC and KISS framing: the byte rules as a table of cases, random packets cut at random chunk
// boundaries checked against a short Python deframer written from the same byte rules, and the
// bound on an unterminated frame.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dadezaver-core/src/framing/hdlc.hpp"
#include "dadezaver-core/src/framing/kiss.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "testing/src/testing.hpp"

namespace {

using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::unhex;
namespace hdlc = dadezaver_core::framing::hdlc;
namespace kiss = dadezaver_core::framing::kiss;

std::vector<std::string> hdlc_frames(hdlc::Deframer& d, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks)
    for (const auto& f : d.process(unhex(c))) out.push_back(hex(f.data));
  return out;
}

TEST(HdlcFraming, ByteRules) {
  std::vector<std::uint8_t> out;
  hdlc::frame(unhex("017e027d03"), out);
  EXPECT_EQ(hex(out), "7e017d5e027d5d037e");
  hdlc::frame({}, out);
  EXPECT_EQ(hex(out), "7e7e");

  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"escaped round trip", {"7e017d5e027d5d037e"}, {"017e027d03"}},
      {"empty frame opens the next", {"7e7e417e"}, {"41"}},
      {"bytes before the first flag", {"41427e437e"}, {"43"}},
      {"closing flag opens nothing", {"7e417e427e"}, {"41"}},
      {"two framed packets", {"7e417e7e427e"}, {"41", "42"}},
      {"split over three chunks", {"7e41", "427d", "5e7e"}, {"41427e"}},
      {"escape before closing flag", {"7e417d7e"}, {"41"}},
      {"escape flips bit 5", {"7e7d417e"}, {"61"}},
  };
  for (const auto& c : cases) {
    hdlc::Deframer d;
    EXPECT_EQ(hdlc_frames(d, c.chunks), c.frames) << c.name;
  }
}

TEST(KissFraming, ByteRules) {
  std::vector<std::uint8_t> out;
  kiss::frame(0x00, unhex("c0db01"), out);
  EXPECT_EQ(hex(out), "c000dbdcdbdd01c0");

  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;  // command byte then payload, in hex
  };
  const std::vector<Case> cases = {
      {"two FENDs", "c0c0", {}},
      {"empty payload", "c005c0", {"05"}},
      {"shared FEND", "c00041c00042c0", {"0041", "0042"}},
      {"command never escaped", "c0db41c0", {"db41"}},
      {"escapes", "c000dbdcdbdd01c0", {"00c0db01"}},
      {"unknown escape kept", "c000db41c0", {"0041"}},
  };
  for (const auto& c : cases) {
    auto d = kiss::KissDeframer::with_max_payload(508);
    std::vector<std::string> got;
    for (const auto& f : d.process(unhex(c.stream))) {
      std::vector<std::uint8_t> all{f.command};
      all.insert(all.end(), f.payload.begin(), f.payload.end());
      got.push_back(hex(all));
    }
    EXPECT_EQ(got, c.frames) << c.name;
  }

  auto d = kiss::KissDeframer::with_max_payload(508);
  std::vector<std::uint8_t> big(600, 0x41);
  kiss::frame(0x00, big, out);
  const auto frames = d.process(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 508u);
}

// Random packets rich in flag and escape bytes, framed by ours, cut at random points and
// deframed both by ours and by a Python deframer written from the byte rules.
TEST(HdlcFraming, RandomChunksAgreeWithPython) {
  std::mt19937 rng(1234);
  const std::vector<std::uint8_t> alphabet{0x7E, 0x7D, 0x5E, 0x5D, 0x00, 0xFF, 0x41, 0xC0, 0xDB, 0xDC};
  std::vector<std::uint8_t> stream;
  std::vector<std::string> packets;
  std::vector<std::uint8_t> kstream;
  std::vector<std::string> kpackets;
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> p(1 + rng() % 300);
    for (auto& b : p) b = rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<std::uint8_t>(rng());
    hdlc::frame(p, out);
    stream.insert(stream.end(), out.begin(), out.end());
    packets.push_back(hex(p));
    const auto cmd = static_cast<std::uint8_t>(rng());
    if (cmd == kiss::FEND) continue;
    kiss::frame(cmd, p, out);
    kstream.insert(kstream.end(), out.begin(), out.end());
    std::vector<std::uint8_t> all{cmd};
    all.insert(all.end(), p.begin(), p.end());
    kpackets.push_back(hex(all));
  }
  // Ours, at random chunk boundaries.
  hdlc::Deframer d;
  auto kd = kiss::KissDeframer::with_max_payload(508);
  std::vector<std::string> ours, kours;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 97, stream.size() - pos);
    for (const auto& f : d.process(dadur_base::ByteView(stream).subspan(pos, n))) ours.push_back(hex(f.data));
    pos += n;
  }
  for (std::size_t pos = 0; pos < kstream.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 97, kstream.size() - pos);
    for (const auto& f : kd.process(dadur_base::ByteView(kstream).subspan(pos, n))) {
      std::vector<std::uint8_t> all{f.command};
      all.insert(all.end(), f.payload.begin(), f.payload.end());
      kours.push_back(hex(all));
    }
    pos += n;
  }
  EXPECT_EQ(ours, packets);
  EXPECT_EQ(kours, kpackets);

  const std::string script = R"PY(
import sys
data = sys.stdin.read().split()
hd, kd = bytes.fromhex(data[0]), bytes.fromhex(data[1])
frames, buf, inside, esc = [], bytearray(), False, False
for b in hd:
    if b == 0x7E:
        if inside and buf:
            frames.append(bytes(buf)); buf = bytearray(); inside = False; esc = False
        else:
            inside, esc, buf = True, False, bytearray()
    elif not inside:
        pass
    elif esc:
        buf.append(b ^ 0x20); esc = False
    elif b == 0x7D:
        esc = True
    else:
        buf.append(b)
kframes, buf, inside, esc, cmd = [], bytearray(), False, False, None
for b in kd:
    if b == 0xC0:
        if inside and cmd is not None:
            kframes.append(bytes([cmd]) + bytes(buf))
        inside, esc, cmd, buf = True, False, None, bytearray()
    elif not inside:
        pass
    elif cmd is None:
        cmd = b
    elif esc:
        buf.append({0xDC: 0xC0, 0xDD: 0xDB}.get(b, b)); esc = False
    elif b == 0xDB:
        esc = True
    else:
        buf.append(b)
print(" ".join(f.hex() for f in frames))
print(" ".join(f.hex() for f in kframes))
)PY";
  const std::string py = dadur_testing::run_python(dadur_testing::system_python(), script, hex(stream) + " " + hex(kstream));
  std::istringstream lines(py);
  std::string line1, line2;
  std::getline(lines, line1);
  std::getline(lines, line2);
  std::ostringstream expect1, expect2;
  for (std::size_t i = 0; i < packets.size(); ++i) expect1 << (i ? " " : "") << packets[i];
  for (std::size_t i = 0; i < kpackets.size(); ++i) expect2 << (i ? " " : "") << kpackets[i];
  EXPECT_EQ(line1, expect1.str());
  EXPECT_EQ(line2, expect2.str());
}

TEST(HdlcFraming, UnterminatedFrameStaysWithinTheCap) {
  hdlc::Deframer d(262144);
  std::vector<std::uint8_t> chunk(4096, 0x41);
  chunk[0] = 0x7E;
  EXPECT_TRUE(d.process(chunk).empty());
  chunk[0] = 0x41;
  for (int i = 0; i < 256; ++i) {  // 1 MiB without a closing flag
    EXPECT_TRUE(d.process(chunk).empty());
    EXPECT_LE(d.pending_len(), 262144u);
  }
  EXPECT_EQ(d.oversized(), 1u);
  // The next flag opens a frame that flows normally.
  EXPECT_EQ(hdlc_frames(d, {"7e42437e"}), std::vector<std::string>{"4243"});
  // A frame of exactly the maximum passes; one byte more is discarded, even within one chunk.
  hdlc::Deframer small(4);
  EXPECT_EQ(hdlc_frames(small, {"7e010203047e"}), std::vector<std::string>{"01020304"});
  EXPECT_TRUE(hdlc_frames(small, {"7e01020304057e"}).empty());
  EXPECT_EQ(small.oversized(), 1u);
  EXPECT_EQ(hdlc_frames(small, {"067e"}), std::vector<std::string>{"06"});
}

}  // namespace
