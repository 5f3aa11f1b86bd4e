// The node's error value: a chain of messages, the outermost context first. Its display joins the
// chain with ": "; where it becomes a Python exception, only the outermost message is shown.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dadur_server {

class NodeError {
 public:
  explicit NodeError(std::string message) { chain_.push_back(std::move(message)); }

  // The same error under one more context.
  NodeError context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string to_string() const {
    std::string out;
    for (const auto& m : chain_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

}  // namespace dadur_server
