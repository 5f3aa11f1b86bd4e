#include "dadezaver-std/src/driver/driver.hpp"

#include <pthread.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/src/async/select.hpp"
#include "base/src/log.hpp"
#include "dadezaver-std/src/driver/event_loop.hpp"

namespace dadezaver_std::driver {

namespace {
constexpr const char* TARGET = "dadezaver_std::driver";

boost::asio::awaitable<void> receive_into(interfaces::Receiver<NodeEvent>* rx,
                                          std::optional<std::optional<NodeEvent>>* slot) {
  auto v = co_await rx->receive();
  slot->emplace(std::move(v));
}
}

struct DadezaverNode::Runtime {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  void run() {
    thread = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "dadezaver-node");
      io.run();
    });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

DadezaverNode::DadezaverNode(NodeCore core, std::vector<config::InterfaceConfig> interface_configs,
                             NodeSettings settings)
    : core_(std::make_shared<Engine>(std::move(core))),
      interface_configs_(std::move(interface_configs)),
      ready_signals_(std::make_shared<ReadySignalMap>()),
      interface_online_(std::make_shared<InterfaceStatusMap>()),
      interface_counters_(std::make_shared<interfaces::InterfaceCountersMap>()),
      settings_(settings),
      created_at_(std::chrono::steady_clock::now()) {}

std::expected<std::unique_ptr<DadezaverNode>, error::Error> DadezaverNode::create(
    NodeCore core, std::vector<config::InterfaceConfig> interface_configs, NodeSettings settings) {
  if (settings.enable_events) {
    if (settings.control_channel_capacity == 0) {
      return std::unexpected(error::Error::config("control_channel_capacity must be at least 1"));
    }
    if (settings.data_channel_capacity == 0) {
      return std::unexpected(error::Error::config("data_channel_capacity must be at least 1"));
    }
  }
  std::unique_ptr<DadezaverNode> node(new DadezaverNode(std::move(core), std::move(interface_configs), settings));
  if (settings.enable_events) {
    auto control = interfaces::bounded_channel<NodeEvent>(settings.control_channel_capacity);
    auto data = interfaces::bounded_channel<NodeEvent>(settings.data_channel_capacity);
    node->control_tx_ = std::move(control->first);
    node->data_tx_ = std::move(data->first);
    node->event_receiver_.emplace(std::move(control->second), std::move(data->second));
  }
  // Until start, engine output has nowhere to go: the receiver is dropped at once.
  auto output = interfaces::bounded_channel<TickOutput>(1);
  node->output_tx_ = std::move(output->first);
  return node;
}

DadezaverNode::~DadezaverNode() {
  if (runtime_ && loop_done_ && !loop_done_->load()) {
    // Dropped while running: let the loop end by its shutdown path, which flushes the storage,
    // so no wait of it is left pending when the runtime goes.
    shutdown();
    if (!wait_stopped(std::chrono::seconds(2))) {
      std::lock_guard lock(core_->mutex);
      core_->core.storage().flush();
    }
  }
  runtime_.reset();
}

std::optional<EventReceiver> DadezaverNode::take_event_receiver() {
  auto r = std::move(event_receiver_);
  event_receiver_.reset();
  return r;
}

bool DadezaverNode::is_running() const { return runtime_ != nullptr && loop_done_ && !loop_done_->load(); }

std::expected<void, error::Error> DadezaverNode::start() {
  if (runtime_) return std::unexpected(error::Error::config("node already running"));
  auto rt = std::make_unique<Runtime>();
  auto next_id = interfaces::make_id_counter(interface_configs_.size());
  auto [new_tx, new_rx] = interfaces::new_interface_channel();
  auto [rec_tx, rec_rx] = interfaces::reconnect_channel();
  executor_ = rt->io.get_executor();
  auto registry = initialize_interfaces(next_id, new_tx, rec_tx);
  if (!registry) {
    executor_.reset();
    return std::unexpected(registry.error());
  }
  std::size_t enabled = 0;
  for (const auto& c : interface_configs_) enabled += c.enabled ? 1 : 0;
  {
    std::lock_guard engine_lock(core_->mutex);
    std::lock_guard counters_lock(interface_counters_->mutex);
    std::lock_guard status_lock(interface_online_->mutex);
    std::lock_guard ready_lock(ready_signals_->mutex);
    auto& core = core_->core;
    for (const auto& h : registry->handles) {
      core.set_interface_name(h.id(), h.info.name);
      if (h.info.hw_mtu) core.set_interface_hw_mtu(h.id(), *h.info.hw_mtu);
      if (h.info.bitrate) dadur_base::log::info(TARGET, fmt::format("Interface {} bitrate: {} bps", h.info.name, *h.info.bitrate));
      interface_counters_->counters[h.id()] = h.counters;
      interface_online_->online[h.id()] = true;
      ready_signals_->signals[h.id()] = h.ready;
    }
    for (std::size_t pos = 0; pos < interface_configs_.size(); ++pos) {
      const auto& entry = interface_configs_[pos];
      if (!entry.enabled || entry.type == "TCPServerInterface") continue;
      auto ifac = build_ifac_config(entry, ifac_salt);
      if (ifac && *ifac) {
        core.transport.ifac_configs.insert_or_assign(pos, **ifac);
        dadur_base::log::info(TARGET, fmt::format("IFAC enabled on interface {} (size={})", pos, (*ifac)->size()));
      }
    }
    dadur_base::log::info(TARGET, fmt::format("Node started with {} interface(s), transport {}", enabled,
                                              core.transport.config().enable_transport ? "enabled" : "disabled"));
  }
  auto [shutdown_tx, shutdown_rx] = dadur_base::async::watch::channel(false);
  shutdown_tx_.emplace(std::move(shutdown_tx));
  auto ticks = interfaces::bounded_channel<TickOutput>(256);
  output_tx_ = std::move(ticks->first);

  auto inputs = std::make_shared<EventLoopInputs>(EventLoopInputs{
      std::move(*registry), core_, interface_counters_, interface_online_, settings_.flush_interval_secs,
      std::nullopt, std::move(ticks->second), std::move(new_rx), std::move(rec_rx), std::move(shutdown_rx),
      std::make_shared<std::atomic<bool>>(false)});
  if (control_tx_ && data_tx_) inputs->sink.emplace(*control_tx_, *data_tx_, settings_.control_channel_capacity);
  loop_done_ = inputs->done;
  auto task = run_event_loop(inputs);
  boost::asio::co_spawn(rt->io, std::move(task), boost::asio::detached);
  rt->run();
  runtime_ = std::move(rt);
  return {};
}

void DadezaverNode::shutdown() {
  if (shutdown_tx_) shutdown_tx_->send(true);
}

bool DadezaverNode::wait_stopped(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!loop_done_ || loop_done_->load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !loop_done_ || loop_done_->load();
}

std::expected<void, error::Error> DadezaverNode::submit(TickOutput output) {
  // Waits for room like the loop's other feeders; a closed channel means no loop runs.
  for (;;) {
    auto sent = output_tx_.try_send(output);
    if (sent) return {};
    if (sent.error() == interfaces::TrySendError::Closed) return std::unexpected(error::Error::not_running());
    if (!is_running()) return std::unexpected(error::Error::not_running());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::expected<void, error::Error> DadezaverNode::announce_destination(
    const dadezaver_core::destination::DestinationHash& hash, std::optional<dadur_base::Bytes> app_data) {
  std::expected<TickOutput, dadezaver_core::announce::AnnounceError> out;
  {
    std::lock_guard lock(core_->mutex);
    std::optional<dadur_base::ByteView> view;
    if (app_data) view = dadur_base::ByteView(*app_data);
    out = core_->core.announce_destination(hash, view);
  }
  if (!out) return std::unexpected(error::Error::announce(out.error()));
  return submit(std::move(*out));
}

void DadezaverNode::register_destination_at(dadezaver_core::destination::Destination destination) {
  std::lock_guard lock(core_->mutex);
  core_->core.register_destination(std::move(destination));
}

std::expected<void, error::Error> DadezaverNode::set_resource_strategy(const dadezaver_core::link::LinkId& link_id,
                                                                       std::uint8_t strategy) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->core.links.find(link_id);
  if (it == core_->core.links.end()) {
    return std::unexpected(error::Error::resource(dadezaver_core::resource::ResourceError::InvalidRequest));
  }
  it->second.resource_strategy = strategy;
  return {};
}

std::expected<dadezaver_core::link::LinkId, error::Error> DadezaverNode::connect(
    const dadezaver_core::destination::DestinationHash& destination, const std::array<std::uint8_t, 32>& signing_key) {
  dadezaver_core::node::link_management::ConnectOutcome outcome;
  {
    std::lock_guard lock(core_->mutex);
    outcome = core_->core.connect(destination, signing_key);
  }
  auto sent = submit(std::move(outcome.output));
  if (!sent) return std::unexpected(sent.error());
  return outcome.link_id;
}

std::expected<void, error::Error> DadezaverNode::close_link(const dadezaver_core::link::LinkId& link_id) {
  TickOutput out;
  {
    std::lock_guard lock(core_->mutex);
    out = core_->core.close_link(link_id);
  }
  return submit(std::move(out));
}

std::expected<void, error::Error> DadezaverNode::identify_link(const dadezaver_core::link::LinkId& link_id) {
  std::expected<TickOutput, dadezaver_core::link::LinkError> out;
  {
    std::lock_guard lock(core_->mutex);
    out = core_->core.identify_link(link_id);
  }
  if (!out) return std::unexpected(error::Error::link(out.error()));
  return submit(std::move(*out));
}

std::expected<void, error::Error> DadezaverNode::accept_link(const dadezaver_core::link::LinkId& link_id) {
  std::expected<TickOutput, dadezaver_core::link::LinkError> out;
  {
    std::lock_guard lock(core_->mutex);
    out = core_->core.accept_link(link_id);
  }
  if (!out) return std::unexpected(error::Error::link(out.error()));
  return submit(std::move(*out));
}

std::expected<dadezaver_core::storage_types::Hash32, error::Error> DadezaverNode::send_resource(
    const dadezaver_core::link::LinkId& link_id, dadur_base::Bytes data) {
  std::expected<dadezaver_core::node::link_management::ResourceSent, dadezaver_core::resource::ResourceError> sent;
  {
    std::lock_guard lock(core_->mutex);
    sent = core_->core.send_resource(link_id, data, std::nullopt, true);
  }
  if (!sent) return std::unexpected(error::Error::resource(sent.error()));
  auto submitted = submit(std::move(sent->output));
  if (!submitted) return std::unexpected(submitted.error());
  return sent->resource_hash;
}

std::expected<void, error::Error> DadezaverNode::request_path(
    const dadezaver_core::destination::DestinationHash& destination) {
  TickOutput out;
  {
    std::lock_guard lock(core_->mutex);
    out = core_->core.request_path(destination);
  }
  return submit(std::move(out));
}

std::uint64_t DadezaverNode::now_ms() const {
  std::lock_guard lock(core_->mutex);
  return core_->core.now_ms();
}

dadezaver_core::storage_types::Hash16 DadezaverNode::identity_hash() const {
  std::lock_guard lock(core_->mutex);
  return core_->core.node_identity().hash();
}

bool DadezaverNode::remove_path(const dadezaver_core::storage_types::Hash16& destination) {
  std::lock_guard lock(core_->mutex);
  return core_->core.storage().remove_path(destination).has_value();
}

std::optional<dadezaver_core::storage_types::PathEntry> DadezaverNode::get_path_clone(
    const dadezaver_core::storage_types::Hash16& destination) const {
  std::lock_guard lock(core_->mutex);
  const auto* p = core_->core.storage().get_path(destination);
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::size_t DadezaverNode::drop_all_paths_via(const dadezaver_core::storage_types::Hash16& transport_id) {
  std::lock_guard lock(core_->mutex);
  return core_->core.transport.drop_all_paths_via(transport_id);
}

std::vector<DadezaverNode::PathRecord> DadezaverNode::path_table_entries() const {
  std::lock_guard lock(core_->mutex);
  std::vector<PathRecord> out;
  for (const auto& [hash, e] : core_->core.storage().path_entries()) {
    out.push_back(PathRecord{hash, e.expires_at, e.interface, e.hops, e.next_hop});
  }
  return out;
}

std::vector<std::pair<dadezaver_core::storage_types::Hash16, dadezaver_core::storage_types::AnnounceRateEntry>>
DadezaverNode::rate_table_entries() const {
  std::lock_guard lock(core_->mutex);
  return core_->core.storage().announce_rate_entries();
}

std::optional<dadezaver_core::identity::Identity> DadezaverNode::get_remote_identity(
    const dadezaver_core::link::LinkId& id) const {
  std::lock_guard lock(core_->mutex);
  const auto* link = core_->core.link(id);
  if (link == nullptr || !link->remote_identity) return std::nullopt;
  return *link->remote_identity;
}

std::optional<std::uint32_t> DadezaverNode::link_negotiated_mtu(const dadezaver_core::link::LinkId& id) const {
  std::lock_guard lock(core_->mutex);
  const auto* link = core_->core.link(id);
  if (link == nullptr) return std::nullopt;
  return link->mtu;
}

std::optional<std::size_t> DadezaverNode::link_mdu(const dadezaver_core::link::LinkId& id) const {
  auto mtu = link_negotiated_mtu(id);
  if (!mtu) return std::nullopt;
  return mdu_for_mtu(*mtu);
}

boost::asio::awaitable<std::optional<NodeEvent>> EventReceiver::recv() {
  for (;;) {
    if (auto e = control_.try_receive()) co_return e;
    if (!held_data_.empty()) {
      std::optional<NodeEvent> held = std::move(held_data_.front());
      held_data_.pop_front();
      co_return held;
    }
    if (control_.is_closed()) {
      auto d = co_await data_.receive();
      co_return d;
    }
    if (auto e = data_.try_receive()) co_return e;
    if (data_.is_closed()) {
      auto c = co_await control_.receive();
      co_return c;
    }
    // Both open and empty: wait on both; control is looked at first when both deliver.
    std::optional<std::optional<NodeEvent>> from_control;
    std::optional<std::optional<NodeEvent>> from_data;
    auto a = receive_into(&control_, &from_control);
    auto b = receive_into(&data_, &from_data);
    std::vector<boost::asio::awaitable<void>> branches;
    branches.push_back(std::move(a));
    branches.push_back(std::move(b));
    co_await dadur_base::async::wait_any(std::move(branches));
    if (from_control && *from_control) {
      // A data event taken at the same moment goes back to the front of the line next time.
      if (from_data && *from_data) held_data_.push_back(std::move(**from_data));
      co_return std::move(*from_control);
    }
    if (from_data && *from_data) co_return std::move(*from_data);
  }
}

}  // namespace dadezaver_std::driver
