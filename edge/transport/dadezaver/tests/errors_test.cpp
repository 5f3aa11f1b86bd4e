#include "edge/transport/dadezaver/errors.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dadur_edge::transport::dadezaver {
namespace {

using namespace std::chrono_literals;

TEST(TransportErrorTest, DisplayAndClassTable) {
  const std::vector<std::uint8_t> hash{1, 2, 3};
  struct Case {
    TransportError error;
    std::string display;
    std::string error_class;
  };
  const std::vector<Case> cases{
      {TransportError::unreachable("no path"), "destination unreachable: no path", "unreachable"},
      {TransportError::timeout(30s), "transport timeout after 30s", "timeout"},
      {TransportError::timeout(1500ms), "transport timeout after 1.5s", "timeout"},
      {TransportError::timeout(250ms), "transport timeout after 250ms", "timeout"},
      {TransportError::config("listen called twice"), "transport configuration error: listen called twice",
       "config"},
      {TransportError::io("broken pipe"), "transport-level i/o error: broken pipe", "io"},
      {TransportError::body_too_large(8388609, 8388608), "envelope too large: 8388609 bytes > 8388608",
       "body_too_large"},
      {peer_blackholed(hash, std::nullopt, std::nullopt),
       "peer blackholed: identity_hash=[1, 2, 3] reason=None until=None", "peer_blackholed"},
      {peer_blackholed(hash, std::string("spam \"bot\"\n\t\\"), std::string("2026-01-02T03:04:05.5+00:00")),
       "peer blackholed: identity_hash=[1, 2, 3] reason=Some(\"spam \\\"bot\\\"\\n\\t\\\\\") "
       "until=Some(\"2026-01-02T03:04:05.5+00:00\")",
       "peer_blackholed"},
      {peer_blackholed({}, std::string(std::string_view("a\0b\x01", 4)), std::nullopt),
       "peer blackholed: identity_hash=[] reason=Some(\"a\\0b\\u{1}\") until=None", "peer_blackholed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.error_class(), c.error_class) << c.display;
  }
}

TEST(TransportErrorTest, ByteListShowsDecimalValues) {
  const std::vector<std::uint8_t> bytes{0, 9, 255};
  EXPECT_EQ(byte_list_text(bytes), "[0, 9, 255]");
}

}  // namespace
}  // namespace dadur_edge::transport::dadezaver
