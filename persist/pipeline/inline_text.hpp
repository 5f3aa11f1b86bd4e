// The envelope of the edge's speak pipeline: an outgoing inline-text message.
#pragma once

#include <string>

namespace dadur_persist::pipeline::inline_text {

struct InlineTextEnvelope {
  std::string text;   // a copy of the message text, which the stages may rewrite
  std::string extra;  // starts empty; free for the stages
};

}  // namespace dadur_persist::pipeline::inline_text
