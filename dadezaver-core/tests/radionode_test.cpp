// The RadioNode command set, the settings check, the radio configuration frame, and the LoRa
// airtime and bit rate checked against the datasheet time-on-air formula computed in Python.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "dadezaver-core/src/radionode/radionode.hpp"
#include "dadezaver-core/tests/test_util.hpp"
#include "testing/src/testing.hpp"

namespace {

using dadezaver_core::testutil::hex;
using dadezaver_core::testutil::unhex;
namespace rn = dadezaver_core::radionode;

TEST(RadioNodeCommands, Builders) {
  EXPECT_EQ(hex(rn::build_data_frame(unhex("c0db01"))), "c000dbdcdbdd01c0");
  EXPECT_EQ(hex(rn::build_set_frequency(868'000'000)), "c00133bca100c0");
  EXPECT_EQ(hex(rn::build_set_frequency(0xC0DB0102)), "c001dbdcdbdd0102c0");
  EXPECT_EQ(hex(rn::build_set_bandwidth(125'000)), "c0020001e848c0");
  EXPECT_EQ(hex(rn::build_set_txpower(17)), "c00311c0");
  EXPECT_EQ(hex(rn::build_set_sf(7)), "c00407c0");
  EXPECT_EQ(hex(rn::build_set_cr(5)), "c00505c0");
  EXPECT_EQ(hex(rn::build_set_radio_state(1)), "c00601c0");
  EXPECT_EQ(hex(rn::build_set_st_alock(1500)), "c00b05dcc0");
  EXPECT_EQ(hex(rn::build_set_lt_alock(0x0102)), "c00c0102c0");
  EXPECT_EQ(hex(rn::build_leave()), "c00affc0");
  EXPECT_EQ(hex(rn::build_detect_query()), "c00873c05000c04800c04900c0");
  rn::RadioConfigFrameSettings s{868'000'000, 125'000, 24, 7, 5, 17, true, 0};
  EXPECT_EQ(hex(rn::build_radio_config_frame(s)), "a4a433bca1000001e8480705110018" "0100");
}

TEST(RadioNodeCommands, ValidateConfig) {
  struct Case {
    std::uint32_t f, bw;
    std::uint8_t txp, sf, cr;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {137'000'000, 125'000, 17, 7, 5, nullptr},
      {3'000'000'000u, 125'000, 17, 7, 5, nullptr},
      {136'999'999, 125'000, 17, 7, 5, "frequency out of range (137 MHz - 3 GHz)"},
      {3'000'000'001u, 125'000, 17, 7, 5, "frequency out of range (137 MHz - 3 GHz)"},
      {100, 125'001, 17, 7, 5, "frequency out of range (137 MHz - 3 GHz)"},
      {868'000'000, 125'001, 17, 7, 5, "invalid bandwidth"},
      {868'000'000, 7'800, 37, 7, 5, nullptr},
      {868'000'000, 500'000, 38, 7, 5, "TX power out of range (0-37 dBm)"},
      {868'000'000, 125'000, 17, 5, 8, nullptr},
      {868'000'000, 125'000, 17, 12, 5, nullptr},
      {868'000'000, 125'000, 17, 4, 5, "spreading factor out of range (5-12)"},
      {868'000'000, 125'000, 17, 13, 5, "spreading factor out of range (5-12)"},
      {868'000'000, 125'000, 17, 7, 4, "coding rate out of range (5-8)"},
      {868'000'000, 125'000, 17, 7, 9, "coding rate out of range (5-8)"},
  };
  for (const auto& c : cases) {
    const auto r = rn::validate_config(c.f, c.bw, c.txp, c.sf, c.cr);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.f << " " << c.bw;
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(rn::to_string(r.error()), c.error);
    }
  }
}

TEST(LoraAirtime, Figures) {
  EXPECT_EQ(rn::airtime_ms(10, 125'000, 7, 5), 42u);
  EXPECT_EQ(rn::airtime_ms(0, 125'000, 7, 5), 26u);
  EXPECT_EQ(rn::airtime_ms(10, 125'000, 7, 1), rn::airtime_ms(10, 125'000, 7, 5));  // CR below 5 counts as 5
  EXPECT_EQ(rn::bitrate_bps(125'000, 7, 5), 5468u);
  EXPECT_EQ(rn::bitrate_bps(125'000, 12, 8), 183u);
  EXPECT_EQ(rn::bitrate_bps(0, 7, 5), 0u);
  EXPECT_EQ(rn::bitrate_bps(125'000, 7, 0), 0u);
  EXPECT_EQ(rn::bitrate_bps(125'000, 0, 5), 0u);
}

// Over SF 5-12, the ten bandwidths, CR 5-8 and lengths 0-564: equal to the ceiling of the
// datasheet formula in floating point, or below it by at most 1 ms plus what truncating the
// symbol time to whole microseconds loses over the frame's symbols (up to 2 ms for long frames
// at bandwidths that do not divide 2^SF * 10^6).
TEST(LoraAirtime, AgreesWithDatasheetFormula) {
  const std::string script = R"PY(
import math
bws = [7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000]
for sf in range(5, 13):
    for bw in bws:
        for cr in range(5, 9):
            de = 1 if sf >= 11 else 0
            ts = (2 ** sf) / bw * 1000.0
            lost_per_symbol = ts - ((10 ** 6 * 2 ** sf) // bw) / 1000.0
            row = []
            for n in range(0, 565):
                payload = 8 + max(math.ceil((8 * n - 4 * sf + 28 + 16) / (4 * (sf - 2 * de))) * cr, 0)
                t = (8 + 4.25) * ts + payload * ts
                row.append("%d:%d" % (math.ceil(t), 1 + math.ceil((payload + 12.25) * lost_per_symbol)))
            print(sf, bw, cr, " ".join(row))
)PY";
  const std::string out = dadur_testing::run_python(dadur_testing::system_python(), script);
  std::istringstream lines(out);
  std::string line;
  int rows = 0;
  int mismatches = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    unsigned sf, bw, cr;
    f >> sf >> bw >> cr;
    for (std::uint32_t n = 0; n <= 564; ++n) {
      std::uint64_t expect = 0, allowance = 0;
      char colon = 0;
      f >> expect >> colon >> allowance;
      const auto got = rn::airtime_ms(n, bw, static_cast<std::uint8_t>(sf), static_cast<std::uint8_t>(cr));
      const bool exact_symbol_time = (1000000ull << sf) % bw == 0;
      const std::uint64_t slack = exact_symbol_time ? 1 : allowance;
      if (!(got <= expect && got + slack >= expect)) {
        if (++mismatches < 10) ADD_FAILURE() << "sf=" << sf << " bw=" << bw << " cr=" << cr << " n=" << n << " got " << got
                                             << " formula " << expect;
      }
    }
    ++rows;
  }
  EXPECT_EQ(rows, 8 * 10 * 4);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
