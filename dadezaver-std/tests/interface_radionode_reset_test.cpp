// The RadioNode interface against the Python stand-in device on a socat pseudo-terminal: the
// device's reset frame (0x55 0xF8) ends the connection and a new configuration follows, while a
// 0x55 frame with another byte, an unasked detect answer and a ready frame with flow control off
// change nothing.
#include <gtest/gtest.h>

#include "dadezaver-std/src/interfaces/radionode.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
namespace radio = dadezaver_std::interfaces::radionode;

class DeviceScript : public PythonPeer {
 public:
  explicit DeviceScript(std::vector<std::string> args)
      : PythonPeer("import runpy, sys\nsys.argv = ['" + path() + "'] + sys.argv[1:]\nrunpy.run_path('" + path() +
                       "', run_name='__main__')",
                   std::move(args)) {}
  static std::string path() {
    return (dadur_testing::source_dir() / "dadezaver-std" / "tests" / "python" / "radionode_device.py").string();
  }
};

TEST(InterfaceRadioNodeReset, ResetEndsTheConnectionOtherFramesDoNot) {
  REQUIRE_SOCAT();
  LogCapture logs("", "trace");
  dadur_testing::TempDir dir;
  PtyPair pty(dir.path());
  Runtime rt;
  DeviceScript dev({pty.device().string(), "--seconds", "30"});
  ASSERT_TRUE(dev.line_starting("READY"));
  auto [rtx, rrx] = reconnect_channel();
  radio::RadioNodeInterfaceConfig c;
  c.name = "radionode_r";
  c.port = pty.ours().string();
  c.id = 9;
  c.channel_capacity = 16;
  c.reconnect_notifier = rtx;
  c.frequency = 868'000'000;
  c.bandwidth = 500000;
  c.spreading_factor = 7;
  c.coding_rate = 5;
  c.flow_control = false;
  c.timings.settle = 50ms;
  c.timings.after_config = 20ms;
  c.timings.confirm_window = 300ms;
  c.timings.after_confirm = 20ms;
  c.timings.reconnect_delay = 200ms;
  auto handle = radio::spawn_radionode_interface(rt.executor(), c);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::string configured = "radionode_r: configured (FW 1.52, freq=868000000 Hz, bw=500000 Hz, sf=7, cr=5, txp=0 dBm)";
  ASSERT_TRUE(logs.wait_for(configured));

  // Frames that change nothing: 0x55 with 0x01, an unasked detect answer, a ready frame while
  // flow control is off. Each is followed by a data packet that still comes back.
  for (const char* cmd : {"ff56", "ff46", "ff0f"}) {
    ASSERT_EQ(handle->try_send_prioritized(unhex(cmd), true), SendOutcome::Sent) << cmd;
    ASSERT_TRUE(dev.line_starting(std::string("DATA ") + cmd, 10s)) << cmd;
    const std::string echo = std::string("ee") + cmd;
    ASSERT_EQ(handle->try_send_prioritized(unhex(echo), true), SendOutcome::Sent);
    auto back = receive_within(handle->incoming, 5s);
    ASSERT_TRUE(back) << cmd;
    EXPECT_EQ(hex(back->data), echo);
  }
  EXPECT_TRUE(logs.wait_for("radionode_r: CMD_READY received"));
  EXPECT_FALSE(logs.has("radionode_r: heartbeat OK"));
  EXPECT_FALSE(logs.has("radionode_r: device reset (0xF8)"));
  EXPECT_FALSE(logs.has("radionode_r: disconnected"));
  EXPECT_FALSE(rrx.try_receive());

  // The reset frame ends the connection; the device is configured again and the driver told.
  ASSERT_EQ(handle->try_send_prioritized(unhex("ff55"), true), SendOutcome::Sent);
  ASSERT_TRUE(logs.wait_for("radionode_r: device reset (0xF8)"));
  ASSERT_TRUE(logs.wait_for("radionode_r: disconnected"));
  auto notice = receive_within(rrx, 10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, 9u);
  EXPECT_EQ(logs.count_exact(configured), 2u);
  // Packets flow on the new connection.
  ASSERT_EQ(handle->try_send_prioritized(unhex("ee99"), true), SendOutcome::Sent);
  auto after = receive_within(handle->incoming, 5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(hex(after->data), "ee99");
  dev.child().kill();
}

}  // namespace
