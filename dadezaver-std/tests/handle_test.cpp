// Interface handles: the engine's view, sends that do not wait (sent, busy, disconnected), the
// airtime credit and its agreement with next_slot_ms, the registry, counters and speeds.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "dadezaver-core/src/radionode/radionode.hpp"
#include "dadezaver-std/src/interfaces/interfaces.hpp"

namespace {

using namespace dadezaver_std::interfaces;

InterfaceHandle make_handle(InterfaceId id, std::size_t capacity, std::optional<Receiver<OutgoingPacket>>& task_rx,
                            std::optional<Sender<IncomingPacket>>& task_tx, std::uint32_t hw_mtu = 262144) {
  auto ch = make_interface_channels(capacity);
  EXPECT_TRUE(ch.has_value());
  InterfaceInfo info;
  info.name = "test_" + std::to_string(id);
  info.id = id;
  info.hw_mtu = hw_mtu;
  task_rx.emplace(std::move(ch->outgoing_rx));
  task_tx.emplace(std::move(ch->incoming_tx));
  return InterfaceHandle(std::move(info), std::move(ch->incoming_rx), std::move(ch->outgoing_tx),
                         std::make_shared<InterfaceCounters>(), ReadySignal::ready_immediate());
}

TEST(InterfaceHandle, SendOutcomes) {
  std::optional<Receiver<OutgoingPacket>> task_rx;
  std::optional<Sender<IncomingPacket>> task_tx;
  auto h = make_handle(3, 2, task_rx, task_tx);
  EXPECT_EQ(h.mtu(), 500u);
  EXPECT_EQ(h.mode(), 0);
  EXPECT_EQ(h.name(), "test_3");
  EXPECT_EQ(h.next_slot_ms(1000, 1234), 1234u);
  EXPECT_TRUE(h.is_online());
  const std::vector<std::uint8_t> p{1, 2, 3};
  EXPECT_EQ(h.try_send_prioritized(p, true), SendOutcome::Sent);
  EXPECT_EQ(h.try_send(p), SendOutcome::Sent);
  EXPECT_EQ(h.try_send(p), SendOutcome::Busy);
  auto first = task_rx->try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->high_priority);
  EXPECT_EQ(first->data, p);
  task_rx.reset();  // the interface task ends
  EXPECT_FALSE(h.is_online());
  EXPECT_EQ(h.try_send(p), SendOutcome::Closed);
  // Packets queued before the task's sender went are still delivered, then the end shows.
  IncomingPacket in{{9}};
  ASSERT_TRUE(task_tx->try_send(in).has_value());
  task_tx.reset();
  EXPECT_FALSE(h.incoming.is_closed());
  auto got = h.incoming.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, std::vector<std::uint8_t>{9});
  EXPECT_TRUE(h.incoming.is_closed());
  EXPECT_FALSE(make_interface_channels(0).has_value());
}

TEST(AirtimeCredit, ChargesAndSlotsAgree) {
  // SF 7, 125 kHz, CR 5, reference 564 bytes.
  auto c = airtime::AirtimeCredit::create(564, 125000, 7, 5);
  const auto a = static_cast<std::int64_t>(dadezaver_core::radionode::airtime_ms(564, 125000, 7, 5));
  EXPECT_EQ(c.floor, -a);
  EXPECT_EQ(c.ceiling, 2 * a);
  EXPECT_TRUE(c.try_charge(564, 0));
  EXPECT_EQ(c.credit, -a);
  EXPECT_EQ(c.next_slot_ms(564, 0), static_cast<std::uint64_t>(a));
  EXPECT_FALSE(c.try_charge(564, 0));
  EXPECT_EQ(c.credit, -a);
  EXPECT_TRUE(c.try_charge(564, static_cast<std::uint64_t>(a)));
  // After a long idle time at most three reference frames go back to back.
  auto idle = airtime::AirtimeCredit::create(564, 125000, 7, 5);
  const std::uint64_t later = 10'000'000;
  int sent = 0;
  while (idle.try_charge(564, later)) ++sent;
  EXPECT_EQ(sent, 3);

  // For random lengths and times, a charge is refused exactly when next_slot_ms lies later.
  std::mt19937_64 rng(7);
  auto r = airtime::AirtimeCredit::create(564, 62500, 9, 6);
  std::uint64_t now = 0;
  for (int i = 0; i < 20000; ++i) {
    now += rng() % 400;
    const std::size_t len = rng() % 600;
    const bool later_slot = r.next_slot_ms(len, now) > now;
    const bool sent_now = r.try_charge(len, now);
    ASSERT_EQ(sent_now, !later_slot) << "i=" << i;
  }
  // New radio parameters keep credit and last update.
  const auto before = r;
  r.set_radio_params(500000, 7, 5);
  EXPECT_EQ(r.credit, before.credit);
  EXPECT_EQ(r.last_update, before.last_update);
  EXPECT_EQ(r.ceiling, 2 * static_cast<std::int64_t>(dadezaver_core::radionode::airtime_ms(564, 500000, 7, 5)));
}

TEST(AirtimeCredit, RefusedSendForFullChannelStillSpends) {
  std::optional<Receiver<OutgoingPacket>> task_rx;
  std::optional<Sender<IncomingPacket>> task_tx;
  auto h = make_handle(1, 1, task_rx, task_tx);
  h.airtime_credit = std::make_shared<airtime::SharedAirtimeCredit>();
  h.airtime_credit->credit = airtime::AirtimeCredit::create(564, 125000, 7, 5);
  const std::vector<std::uint8_t> p(100, 1);
  EXPECT_EQ(h.try_send(p), SendOutcome::Sent);
  const auto credit_after_first = h.airtime_credit->credit.credit;
  EXPECT_EQ(h.try_send(p), SendOutcome::Busy);  // channel full
  const auto cost = static_cast<std::int64_t>(dadezaver_core::radionode::airtime_ms(100, 125000, 7, 5));
  // The refused send was charged (give or take the milliseconds that passed in between).
  EXPECT_LE(h.airtime_credit->credit.credit, credit_after_first - cost + 50);
}

TEST(InterfaceRegistry, RemoveAndNames) {
  InterfaceRegistry reg;
  std::vector<std::optional<Receiver<OutgoingPacket>>> rxs(4);
  std::vector<std::optional<Sender<IncomingPacket>>> txs(4);
  for (InterfaceId id = 0; id < 4; ++id) reg.register_handle(make_handle(id, 4, rxs[id], txs[id]));
  reg.poll_start = 3;
  EXPECT_FALSE(reg.remove(9));
  EXPECT_EQ(reg.poll_start, 3u);
  EXPECT_TRUE(reg.remove(1));
  EXPECT_EQ(reg.poll_start, 0u);  // 3 mod 3
  EXPECT_EQ(reg.name_of(2), "test_2");
  EXPECT_EQ(reg.name_of(1), "unknown");
  EXPECT_TRUE(reg.remove(0));
  EXPECT_TRUE(reg.remove(2));
  EXPECT_TRUE(reg.remove(3));
  EXPECT_EQ(reg.poll_start, 0u);
  EXPECT_TRUE(reg.handles.empty());
  EXPECT_EQ(iface_text(7), "iface:7");
}

TEST(InterfaceCounters, SpeedSamples) {
  InterfaceCounters c;
  const auto t0 = c.speed.last_sample;
  c.rx_bytes = 1000;
  c.update_speed_at(t0 + std::chrono::seconds(2));
  EXPECT_DOUBLE_EQ(c.speeds().first, 4000.0);
  EXPECT_DOUBLE_EQ(c.speeds().second, 0.0);
  c.rx_bytes = 10;  // went backwards
  c.update_speed_at(t0 + std::chrono::seconds(3));
  EXPECT_DOUBLE_EQ(c.speeds().first, 0.0);

  // The traffic-counter thread samples and ends when the map goes.
  auto map = std::make_shared<InterfaceCountersMap>();
  auto counters = std::make_shared<InterfaceCounters>();
  map->counters[0] = counters;
  spawn_traffic_counter(map);
  counters->tx_bytes = 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_GT(counters->speeds().second, 0.0);
  std::weak_ptr<InterfaceCountersMap> weak = map;
  map.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
