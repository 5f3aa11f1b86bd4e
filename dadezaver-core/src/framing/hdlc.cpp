#include "dadezaver-core/src/framing/hdlc.hpp"

#include <algorithm>

namespace dadezaver_core::framing::hdlc {

void frame(dadur_base::ByteView packet, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(2 * packet.size() + 2);
  out.push_back(FLAG);
  for (const std::uint8_t b : packet) {
    if (b == FLAG || b == ESC) {
      out.push_back(ESC);
      out.push_back(static_cast<std::uint8_t>(b ^ ESC_MASK));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(FLAG);
}

Deframer::Deframer(std::size_t max_frame_len) : max_frame_len_(max_frame_len) {
  buffer_.reserve(std::min<std::size_t>(600, max_frame_len_));
}

void Deframer::reset() {
  buffer_.clear();
  in_frame_ = false;
  escape_ = false;
  discarding_ = false;
}

std::vector<DeframeResult> Deframer::process(dadur_base::ByteView chunk) {
  std::vector<DeframeResult> out;
  for (const std::uint8_t b : chunk) {
    if (b == FLAG) {
      if (discarding_) {
        // The flag after an oversized frame opens the next one.
        discarding_ = false;
        in_frame_ = true;
        escape_ = false;
        buffer_.clear();
      } else if (in_frame_ && !buffer_.empty()) {
        out.push_back(DeframeResult{std::vector<std::uint8_t>(buffer_.begin(), buffer_.end())});
        buffer_.clear();
        in_frame_ = false;
        escape_ = false;
      } else {
        in_frame_ = true;
        escape_ = false;
        buffer_.clear();
      }
      continue;
    }
    if (!in_frame_ || discarding_) continue;
    std::uint8_t value = b;
    if (escape_) {
      value = static_cast<std::uint8_t>(b ^ ESC_MASK);
      escape_ = false;
    } else if (b == ESC) {
      escape_ = true;
      continue;
    }
    if (buffer_.size() >= max_frame_len_) {
      ++oversized_;
      last_oversized_len_ = buffer_.size() + 1;
      buffer_.clear();
      buffer_.shrink_to_fit();
      buffer_.reserve(std::min<std::size_t>(600, max_frame_len_));
      discarding_ = true;
      escape_ = false;
      continue;
    }
    buffer_.push_back(value);
  }
  return out;
}

}  // namespace dadezaver_core::framing::hdlc
