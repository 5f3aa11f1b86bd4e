// The AutoInterface socket primitives on the loopback interface: data and unicast sockets bound
// with their options, and the receive over a list of sockets that gives each a fair turn.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "dadezaver-std/src/interfaces/auto_interface/sockets.hpp"
#include "dadezaver-std/tests/io_fixture.hpp"

namespace {

using namespace dadezaver_std::interfaces;
using namespace dadezaver_std::testutil;
namespace ai = dadezaver_std::interfaces::auto_interface;

ai::AdoptedNic loopback_nic() {
  ai::AdoptedNic nic;
  nic.name = "lo";
  nic.link_local[15] = 1;  // ::1
  nic.index = ::if_nametoindex("lo");
  return nic;
}

int int_option(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

void send_to(std::uint16_t port, std::string_view text) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

TEST(InterfaceSockets, BindsWithOptionsAndReadsEachSocketInTurn) {
  Runtime rt;
  const auto nic = loopback_nic();
  std::vector<std::shared_ptr<ai::UdpSocket>> sockets;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    const std::uint16_t port = free_port(SOCK_DGRAM, true);
    auto s = i == 0 ? ai::bind_unicast_socket(rt.executor(), nic, port) : ai::bind_data_socket(rt.executor(), nic, port);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(int_option((*s)->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_TRUE((*s)->non_blocking());
    EXPECT_EQ((*s)->local_endpoint().port(), port);
    sockets.push_back(*s);
    ports.push_back(port);
  }
  // The same port again: address reuse lets it bind.
  EXPECT_TRUE(ai::bind_data_socket(rt.executor(), nic, ports[1]));

  // All three have two datagrams each: they come in turn, starting after the last reader.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i) send_to(ports[i], "s" + std::to_string(i) + "r" + std::to_string(round));
  std::this_thread::sleep_for(50ms);
  std::size_t cursor = 1;
  std::vector<std::string> seen;
  std::vector<std::size_t> indexes;
  for (int k = 0; k < 6; ++k) {
    std::array<std::uint8_t, 64> buffer{};
    auto fut = boost::asio::co_spawn(rt.executor(), ai::recv_from_any(sockets, buffer, cursor), boost::asio::use_future);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto got = fut.get();
    ASSERT_TRUE(got.result) << got.result.error().to_string();
    seen.emplace_back(reinterpret_cast<const char*>(buffer.data()), got.result->first);
    indexes.push_back(got.index);
    EXPECT_EQ(cursor, (got.index + 1) % 3);
    EXPECT_TRUE(got.result->second.address().is_loopback());
  }
  EXPECT_EQ(indexes, (std::vector<std::size_t>{1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(seen, (std::vector<std::string>{"s1r0", "s2r0", "s0r0", "s1r1", "s2r1", "s0r1"}));

  // Nothing ready: the wait completes when a datagram arrives.
  std::array<std::uint8_t, 64> buffer{};
  auto later = boost::asio::co_spawn(rt.executor(), ai::recv_from_any(sockets, buffer, cursor), boost::asio::use_future);
  EXPECT_EQ(later.wait_for(150ms), std::future_status::timeout);
  send_to(ports[2], "late");
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  auto late = later.get();
  ASSERT_TRUE(late.result);
  EXPECT_EQ(late.index, 2u);
  EXPECT_EQ(cursor, 0u);

  // A datagram longer than the buffer is cut to it.
  send_to(ports[0], std::string(100, 'x'));
  std::this_thread::sleep_for(50ms);
  std::array<std::uint8_t, 64> small{};
  auto cut = boost::asio::co_spawn(rt.executor(), ai::recv_from_any(sockets, small, cursor), boost::asio::use_future);
  ASSERT_EQ(cut.wait_for(5s), std::future_status::ready);
  auto cut_result = cut.get();
  ASSERT_TRUE(cut_result.result) << cut_result.result.error().to_string();
  EXPECT_EQ(cut_result.result->first, 64u);
  EXPECT_EQ(cursor, 1u);

  // A socket closed while waited on ends the wait with its error; the cursor stays.
  auto closing = boost::asio::co_spawn(rt.executor(), ai::recv_from_any(sockets, buffer, cursor), boost::asio::use_future);
  std::this_thread::sleep_for(50ms);
  boost::asio::post(rt.executor(), [s = sockets[1]] {
    boost::system::error_code ignored;
    s->close(ignored);
  });
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  auto closed = closing.get();
  ASSERT_FALSE(closed.result);
  EXPECT_EQ(closed.index, 1u);
  EXPECT_EQ(cursor, 1u);
}

TEST(InterfaceSockets, EmptyListWaitsUntilCancelled) {
  Runtime rt;
  std::vector<std::shared_ptr<ai::UdpSocket>> none;
  std::size_t cursor = 0;
  std::array<std::uint8_t, 8> buffer{};
  boost::asio::cancellation_signal cancel;
  auto fut = boost::asio::co_spawn(rt.executor(), ai::recv_from_any(none, buffer, cursor),
                                   boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);
  boost::asio::post(rt.executor(), [&] { cancel.emit(boost::asio::cancellation_type::all); });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto got = fut.get();
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().code, std::errc::operation_canceled);
}

TEST(InterfaceSockets, BindFailuresReturnTheSystemError) {
  Runtime rt;
  auto nic = loopback_nic();
  nic.link_local = {};
  nic.link_local[0] = 0xfe;
  nic.link_local[1] = 0x80;
  nic.link_local[15] = 0x77;  // fe80::77 is not an address of this host
  auto s = ai::bind_unicast_socket(rt.executor(), nic, free_port(SOCK_DGRAM, true));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, std::errc::address_not_available);
}

}  // namespace
