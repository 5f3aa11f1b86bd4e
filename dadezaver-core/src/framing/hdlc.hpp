// HDLC-style framing of packets on byte streams (TCP, the local shared-instance socket, serial
// ports): each packet sits between two flag bytes 0x7E, with 0x7E and 0x7D inside it escaped as
// 0x7D followed by the byte XOR 0x20. No address, control or check field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/src/bytes.hpp"

namespace dadezaver_core::framing::hdlc {

inline constexpr std::uint8_t FLAG = 0x7E;
inline constexpr std::uint8_t ESC = 0x7D;
inline constexpr std::uint8_t ESC_MASK = 0x20;

// Frames `packet` into `out` (emptied first; room for the worst case reserved once).
void frame(dadur_base::ByteView packet, std::vector<std::uint8_t>& out);

// One completed frame: the unescaped bytes between its flags.
struct DeframeResult {
  std::vector<std::uint8_t> data;
};

// Cuts frames out of a byte stream fed in arbitrary chunks. A frame longer than the maximum
// (an unterminated stream, or a frame too large for the medium) is discarded: the bytes up to
// the next flag are dropped and `oversized()` counts the discarded frames.
class Deframer {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  Deframer() : Deframer(UNBOUNDED) {}
  explicit Deframer(std::size_t max_frame_len);

  // Consumes the whole chunk; gives the frames whose closing flag lies in it, in order.
  std::vector<DeframeResult> process(dadur_base::ByteView chunk);

  // Discards a partial frame and leaves the frame (a serial line's silence timeout).
  void reset();

  bool in_frame() const { return in_frame_; }
  // Bytes of the unfinished frame held so far.
  std::size_t pending_len() const { return buffer_.size(); }
  std::size_t max_frame_len() const { return max_frame_len_; }
  // Frames discarded for exceeding the maximum since construction; the length each one had
  // reached when it was cut is reported through `last_oversized_len`.
  std::uint64_t oversized() const { return oversized_; }
  std::size_t last_oversized_len() const { return last_oversized_len_; }

 private:
  std::vector<std::uint8_t> buffer_;
  bool in_frame_ = false;
  bool escape_ = false;
  bool discarding_ = false;
  std::size_t max_frame_len_;
  std::uint64_t oversized_ = 0;
  std::size_t last_oversized_len_ = 0;
};

}  // namespace dadezaver_core::framing::hdlc
