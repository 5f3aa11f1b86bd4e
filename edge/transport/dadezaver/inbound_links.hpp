// Which inbound links the transport holds, and whether one more may come in. A link request is
// refused when its peer (the interface it arrives on: the connection to the neighbour that sent
// it) already holds `per_peer` links. When the table holds `total` links, the oldest link that
// has not identified its peer makes room; with none, the request is refused. The listen loop is
// the only user, so nothing here is locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>

namespace dadur_edge::transport::dadezaver {

class InboundLinkBook {
 public:
  using LinkKey = std::array<std::uint8_t, 16>;
  struct Refused {};
  struct Admitted {
    std::optional<LinkKey> evict;  // the link to close first, if room had to be made
  };

  InboundLinkBook(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

  // Decides a request from `peer` (none when the node cannot tell where it came from: counted
  // against the total only). An admitted link is recorded, and an evicted one forgotten.
  std::variant<Admitted, Refused> admit(const LinkKey& link, std::optional<std::uint64_t> peer) {
    if (peer) {
      std::size_t held = 0;
      for (const auto& [key, entry] : links_) held += entry.peer == peer ? 1 : 0;
      if (held >= per_peer_) return Refused{};
    }
    Admitted admitted;
    if (links_.size() >= total_) {
      auto oldest = links_.end();
      for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (!it->second.identified && (oldest == links_.end() || it->second.order < oldest->second.order)) oldest = it;
      }
      if (oldest == links_.end()) return Refused{};
      admitted.evict = oldest->first;
      links_.erase(oldest);
    }
    links_.insert_or_assign(link, Entry{peer, next_order_++, false});
    return admitted;
  }

  void identified(const LinkKey& link) {
    if (auto it = links_.find(link); it != links_.end()) it->second.identified = true;
  }
  void closed(const LinkKey& link) { links_.erase(link); }
  std::size_t size() const { return links_.size(); }

 private:
  struct Entry {
    std::optional<std::uint64_t> peer;
    std::uint64_t order = 0;
    bool identified = false;
  };
  std::size_t total_;
  std::size_t per_peer_;
  std::uint64_t next_order_ = 0;
  std::map<LinkKey, Entry> links_;
};

}  // namespace dadur_edge::transport::dadezaver
