// Answers to RPC requests, read from (or, for the path drops, acting on) the node's engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "base/src/bytes.hpp"
#include "dadezaver-core/src/node/core.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"
#include "dadezaver-std/src/rpc/pickle.hpp"

namespace dadezaver_std::rpc::handlers {

struct InterfaceMaps {
  std::shared_ptr<interfaces::InterfaceCountersMap> counters;
  std::mutex* status_mutex = nullptr;
  const std::map<std::uint64_t, bool>* status = nullptr;
};

// Wall-clock epoch seconds at which `start` happened.
double epoch_base_secs(std::chrono::steady_clock::time_point start);

// The caller holds the engine's lock for the whole call. Requests the node does not support
// (announce queues, blackholing, destination data) answer False and change nothing.
std::expected<dadur_base::Bytes, error::RpcError> handle_request(const pickle::RpcRequest& request,
                                                                 dadezaver_core::node::NodeCore& engine,
                                                                 std::chrono::steady_clock::time_point start,
                                                                 const InterfaceMaps& maps, std::uint64_t auto_peers,
                                                                 pickle::Codec codec);

}  // namespace dadezaver_std::rpc::handlers
