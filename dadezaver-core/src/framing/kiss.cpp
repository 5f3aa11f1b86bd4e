#include "dadezaver-core/src/framing/kiss.hpp"

namespace dadezaver_core::framing::kiss {

void frame(std::uint8_t command, dadur_base::ByteView payload, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(2 * payload.size() + 3);
  out.push_back(FEND);
  out.push_back(command);
  for (const std::uint8_t b : payload) {
    if (b == FEND) {
      out.push_back(FESC);
      out.push_back(TFEND);
    } else if (b == FESC) {
      out.push_back(FESC);
      out.push_back(TFESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(FEND);
}

KissDeframer::KissDeframer(std::size_t max_payload) : max_payload_(max_payload) { buffer_.reserve(max_payload_); }

std::vector<KissDeframeResult> KissDeframer::process(dadur_base::ByteView chunk) {
  std::vector<KissDeframeResult> out;
  for (const std::uint8_t b : chunk) {
    if (b == FEND) {
      if (in_frame_ && have_command_) {
        out.push_back(KissDeframeResult{std::vector<std::uint8_t>(buffer_.begin(), buffer_.end()), command_});
      }
      in_frame_ = true;
      escape_ = false;
      have_command_ = false;
      buffer_.clear();
      continue;
    }
    if (!in_frame_) continue;
    if (!have_command_) {
      command_ = b;
      have_command_ = true;
      continue;
    }
    std::uint8_t value = b;
    if (escape_) {
      if (b == TFEND) value = FEND;
      else if (b == TFESC) value = FESC;
      escape_ = false;
    } else if (b == FESC) {
      escape_ = true;
      continue;
    }
    if (buffer_.size() < max_payload_) buffer_.push_back(value);
  }
  return out;
}

}  // namespace dadezaver_core::framing::kiss
