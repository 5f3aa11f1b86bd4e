// KISS framing, used on the serial line to a RadioNode: FEND 0xC0, a command byte written
// unchanged, the payload with 0xC0 sent as 0xDB 0xDC and 0xDB as 0xDB 0xDD, and a closing FEND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/src/bytes.hpp"

namespace dadezaver_core::framing::kiss {

inline constexpr std::uint8_t FEND = 0xC0;
inline constexpr std::uint8_t FESC = 0xDB;
inline constexpr std::uint8_t TFEND = 0xDC;
inline constexpr std::uint8_t TFESC = 0xDD;

// Frames `command` and `payload` into `out` (emptied first).
void frame(std::uint8_t command, dadur_base::ByteView payload, std::vector<std::uint8_t>& out);

struct KissDeframeResult {
  std::vector<std::uint8_t> payload;
  std::uint8_t command = 0;
};

// Cuts KISS frames out of a byte stream; a payload longer than the maximum is cut to it.
class KissDeframer {
 public:
  static KissDeframer with_max_payload(std::size_t max_payload) { return KissDeframer(max_payload); }

  std::vector<KissDeframeResult> process(dadur_base::ByteView chunk);

 private:
  explicit KissDeframer(std::size_t max_payload);

  std::vector<std::uint8_t> buffer_;
  std::size_t max_payload_;
  bool have_command_ = false;
  std::uint8_t command_ = 0;
  bool in_frame_ = false;
  bool escape_ = false;
};

}  // namespace dadezaver_core::framing::kiss
