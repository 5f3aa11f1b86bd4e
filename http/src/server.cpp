#include "http/src/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/src/log.hpp"
#include "http/src/pem.hpp"

namespace dadur_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view LOG_TARGET = "dadur_http::server";
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(5);

std::string openssl_error_text() { return pem::openssl_error_text("unknown TLS library error"); }

// One connection, as the server tracks it. Every field but the strand, the address, the atomics
// and `evicted` is touched on the connection's strand only.
struct ConnState {
  ConnState(asio::strand<asio::any_io_executor> s, std::string address) : strand(std::move(s)), ip(std::move(address)) {
    mark_idle();
  }
  asio::strand<asio::any_io_executor> strand;
  const std::string ip;                // the client's address
  std::atomic<bool> busy{false};       // between reading a request's header and writing its response
  std::atomic<std::int64_t> idle_since{0};  // steady-clock ticks: accepted, or its last response written
  bool evicted = false;                // guarded by Server::Impl::mu: chosen to be closed for a newer one
  bool handling = false;     // from the end of a request's body to the end of its response
  bool close_after = false;  // close once the current response is written
  std::function<void()> close_socket;

  void mark_idle() { idle_since = std::chrono::steady_clock::now().time_since_epoch().count(); }
};

enum class AcceptEnd { Graceful, Cancelled, Failed };

}  // namespace

std::string ServeError::to_string() const {
  switch (kind_) {
    case Kind::Bind: return fmt::format("bind: {}", message_);
    case Kind::Tls: return fmt::format("tls: {}", message_);
    case Kind::Serve: return fmt::format("serve: {}", message_);
  }
  return message_;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {}

  Router router;
  ServerOptions options;
  std::optional<asio::any_io_executor> executor;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::strand<asio::any_io_executor>> accept_strand;
  std::optional<asio::ssl::context> ssl;
  std::uint16_t port = 0;
  std::string serve_error;

  std::mutex mu;
  bool stopping = false;  // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<ConnState>> conns;  // guarded by mu
  std::uint64_t next_id = 0;                                   // guarded by mu
  // Connections per client address, those chosen to be closed left out; guarded by mu.
  std::unordered_map<std::string, std::size_t> per_address;
  std::size_t evicting = 0;  // connections chosen to be closed that have not ended yet; guarded by mu
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> bytes_held{0};
  // Set once every connection has been told to close at once: a connection accepted after that
  // is closed as soon as its session starts.
  std::atomic<bool> force_closed{false};

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Adds `n` reserved bytes unless the total would pass the limit; a caller that already holds
  // every reserved byte (`own`) always gets room, so one large body is never refused outright.
  bool try_reserve(std::size_t n, std::size_t own) {
    auto cur = bytes_held.load();
    for (;;) {
      if (cur != own && cur + n > options.max_body_bytes_held) return false;
      if (bytes_held.compare_exchange_weak(cur, cur + n)) return true;
    }
  }

  // Chooses the connection idle longest (of `ip` when given) to be closed for a newer one and
  // stops counting it against its address; none when every candidate is in a request. The caller
  // holds mu and closes the chosen one with `evict`.
  std::shared_ptr<ConnState> choose_idle_locked(const std::string* ip) {
    std::shared_ptr<ConnState> oldest;
    std::int64_t since = std::numeric_limits<std::int64_t>::max();
    for (auto& [id, c] : conns) {
      if (c->evicted || c->busy || (ip != nullptr && c->ip != *ip)) continue;
      if (const auto s = c->idle_since.load(); s < since) {
        since = s;
        oldest = c;
      }
    }
    if (oldest) {
      oldest->evicted = true;
      ++evicting;
      uncount_locked(oldest->ip);
    }
    return oldest;
  }

  void uncount_locked(const std::string& ip) {
    if (auto it = per_address.find(ip); it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  static void evict(const std::shared_ptr<ConnState>& c) {
    asio::post(c->strand, [c] {
      if (!c->busy && c->close_socket) {
        c->close_socket();
      } else {
        c->close_after = true;
      }
    });
  }

  void close_all(bool graceful) {
    if (!graceful) force_closed = true;
    std::vector<std::shared_ptr<ConnState>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [id, c] : conns) all.push_back(c);
    }
    for (auto& c : all) {
      asio::post(c->strand, [c, graceful] {
        if (graceful && c->handling) {
          c->close_after = true;
        } else if (c->close_socket) {
          c->close_socket();
        }
      });
    }
  }
};

namespace {

std::expected<void, std::string> setup_tls(asio::ssl::context& ctx, const TlsServerSettings& tls) {
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  ERR_clear_error();
  if (tls.cert_chain_der.empty()) return std::unexpected("no certificate given");
  for (std::size_t i = 0; i < tls.cert_chain_der.size(); ++i) {
    const auto& der = tls.cert_chain_der[i];
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) return std::unexpected(openssl_error_text());
    int ok = (i == 0) ? SSL_CTX_use_certificate(c, x) : static_cast<int>(SSL_CTX_add1_chain_cert(c, x));
    X509_free(x);
    if (ok != 1) return std::unexpected(openssl_error_text());
  }
  const unsigned char* p = tls.private_key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(tls.private_key_der.size()));
  if (key == nullptr) return std::unexpected(openssl_error_text());
  int ok = SSL_CTX_use_PrivateKey(c, key);
  EVP_PKEY_free(key);
  if (ok != 1) return std::unexpected(openssl_error_text());
  if (SSL_CTX_check_private_key(c) != 1) return std::unexpected(openssl_error_text());
  if (tls.require_client_cert) {
    // Any chain is taken here; the handshake's signature check proves the key, and the
    // post-handshake check decides whether the key is admitted.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) -> int { return 1; });
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return {};
}

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// The body bytes one request holds against the server's limit; given back by `release` or when
// the reservation ends, whichever comes first.
class Reservation {
 public:
  explicit Reservation(std::shared_ptr<Server::Impl> impl) : impl_(std::move(impl)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  std::size_t bytes() const { return bytes_; }
  bool try_add(std::size_t n) {
    if (n == 0) return true;
    if (!impl_->try_reserve(n, bytes_)) return false;
    bytes_ += n;
    return true;
  }
  void release() {
    if (bytes_ != 0) impl_->bytes_held.fetch_sub(bytes_);
    bytes_ = 0;
  }

 private:
  std::shared_ptr<Server::Impl> impl_;
  std::size_t bytes_ = 0;
};

enum class Room { Reserved, TimedOut, Closing };

// Waits for room for `n` more body bytes until the request's deadline, or until the connection is
// told to close (shutdown).
asio::awaitable<Room> reserve_room(Server::Impl& impl, ConnState& st, Reservation& reservation, std::size_t n,
                                   std::chrono::steady_clock::time_point deadline) {
  while (!reservation.try_add(n)) {
    if (st.close_after || impl.is_stopping()) co_return Room::Closing;
    if (std::chrono::steady_clock::now() >= deadline) co_return Room::TimedOut;
    co_await wait_for(POLL_INTERVAL);
  }
  co_return Room::Reserved;
}

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Server::Impl> impl, std::shared_ptr<ConnState> st,
                                     Stream& stream, beast::tcp_stream& tcp, PeerAddress peer, bool tls) {
  const auto& opt = impl->options;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (st->close_after) break;
    if (!first && buffer.size() == 0) {
      // Between requests a connection may stay idle up to the idle timeout; the next head's own
      // deadline starts with its first byte.
      tcp.expires_after(opt.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    tcp.expires_after(opt.header_timeout);
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
    hp.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, hp, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        // A malformed request: answer 400 and close.
        bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await bhttp::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
      }
      break;
    }
    st->busy = true;
    auto& h = hp.get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    if (auto q = req.target.find('?'); q != std::string::npos) {
      req.path = req.target.substr(0, q);
      req.query = req.target.substr(q + 1);
    } else {
      req.path = req.target;
    }
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer;
    req.tls = tls;
    const unsigned version = h.version();
    bool keep_alive = h.keep_alive();
    const auto content_length = hp.content_length();
    const bool has_body = content_length ? *content_length > 0 : hp.chunked();
    const bool expects_continue = [&] {
      auto e = h[bhttp::field::expect];
      return iequals(std::string_view(e.data(), e.size()), "100-continue");
    }();

    auto match = impl->router.match(req.method, req.path);
    Response res;
    bool close_after = false;
    Reservation reservation(impl);
    if (match.route == nullptr) {
      res = Response::empty(match.status);
      if (match.status == 405) res.headers.set("allow", match.allow);
      if (has_body) close_after = true;  // the body is not read
    } else {
      const std::size_t limit = match.route->options.body_limit;
      if (content_length && *content_length > limit) {
        res = Response::text(413, "payload too large");
        close_after = true;
      } else {
        const auto deadline = std::chrono::steady_clock::now() + opt.idle_timeout;
        // A body of known length reserves it before it is read; a chunked one reserves what it
        // brings, read by read.
        Room room = Room::Reserved;
        if (content_length && *content_length > 0) {
          const auto need = std::min(static_cast<std::size_t>(*content_length), opt.max_body_bytes_held);
          room = co_await reserve_room(*impl, *st, reservation, need, deadline);
        }
        if (room == Room::Reserved && has_body && expects_continue) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
          auto [wec, wn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
          (void)wn;
          if (wec) break;
        }
        bhttp::request_parser<bhttp::string_body> bp{std::move(hp)};
        bp.body_limit(static_cast<std::uint64_t>(limit));
        tcp.expires_after(opt.idle_timeout);
        beast::error_code rec;
        while (room == Room::Reserved && !bp.is_done()) {
          auto [e, rn] = co_await bhttp::async_read_some(stream, buffer, bp, asio::as_tuple(asio::use_awaitable));
          (void)rn;
          if (e) {
            rec = e;
            break;
          }
          const std::size_t have = bp.get().body().size();
          if (have > reservation.bytes()) {
            room = co_await reserve_room(*impl, *st, reservation, have - reservation.bytes(), deadline);
          }
        }
        if (room == Room::Closing) break;
        if (room == Room::TimedOut) {
          res = Response::text(503, "server busy");
          close_after = true;
        } else if (rec == bhttp::error::body_limit) {
          res = Response::text(413, "payload too large");
          close_after = true;
        } else if (rec) {
          break;
        } else {
          req.body = std::move(bp.get().body());
          req.path_params = std::move(match.params);
          st->handling = true;
          tcp.expires_never();
          try {
            res = co_await match.route->handler(std::move(req));
          } catch (const std::exception& e) {
            dadur_base::log::error(LOG_TARGET, "request handler failed", {{"error", e.what()}});
            res = Response::empty(500);
          }
        }
      }
    }
    reservation.release();

    st->handling = true;
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& f : res.headers) out.insert(f.name, f.value);
    const std::size_t body_size = res.body.size();
    out.body() = std::move(res.body);
    if (st->close_after || impl->is_stopping()) close_after = true;
    keep_alive = keep_alive && !close_after;
    out.keep_alive(keep_alive);
    const bool bodyless_status = res.status / 100 == 1 || res.status == 204 || res.status == 304;
    if (bodyless_status) {
      out.body().clear();
    } else {
      out.prepare_payload();
    }
    if (match.head_of_get) {
      out.body().clear();
      if (!bodyless_status) out.content_length(body_size);
    }
    tcp.expires_after(opt.idle_timeout);
    bhttp::serializer<false, bhttp::string_body> sr{out};
    if (match.head_of_get) sr.split(true);
    beast::error_code wec;
    if (match.head_of_get) {
      auto [e1, w1] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
      (void)w1;
      wec = e1;
    } else {
      auto [e1, w1] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
      (void)w1;
      wec = e1;
    }
    st->mark_idle();
    st->busy = false;
    st->handling = false;
    if (wec || !keep_alive) break;
  }
}

// The client's address; IPv4 peers of a dual-stack listener in their own form.
template <class Socket>
PeerAddress peer_of(const Socket& socket) {
  PeerAddress peer;
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      peer.ip = addr.to_v6().to_v4().to_string();
    } else {
      peer.ip = addr.to_string();
    }
    peer.port = ep.port();
  }
  return peer;
}

asio::awaitable<void> session(std::shared_ptr<Server::Impl> impl, std::shared_ptr<ConnState> st,
                              std::uint64_t id, tcp::socket socket, PeerAddress peer) {
  {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  beast::tcp_stream tcp(std::move(socket));
  st->close_socket = [&tcp] {
    boost::system::error_code ignored;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp.socket().close(ignored);
  };
  try {
    if (impl->force_closed || st->close_after) {
      // The server was cancelled, or the connection chosen to be closed, while it was starting.
    } else if (impl->ssl) {
      beast::ssl_stream<beast::tcp_stream&> stream(tcp, *impl->ssl);
      tcp.expires_after(HANDSHAKE_TIMEOUT);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      bool admitted = !ec;
      if (ec) {
        dadur_base::log::debug(LOG_TARGET, "TLS handshake failed",
                               {{"peer", peer.to_string()}, {"error", ec.message()}});
      }
      const auto& tls = *impl->options.tls;
      if (admitted && tls.require_client_cert && tls.client_cert_check) {
        std::vector<std::uint8_t> der;
        if (X509* cert = SSL_get1_peer_certificate(stream.native_handle()); cert != nullptr) {
          int len = i2d_X509(cert, nullptr);
          if (len > 0) {
            der.resize(static_cast<std::size_t>(len));
            unsigned char* p = der.data();
            i2d_X509(cert, &p);
          }
          X509_free(cert);
        }
        tcp.expires_never();
        auto verdict = co_await tls.client_cert_check(std::move(der));
        if (!verdict) {
          admitted = false;
          dadur_base::log::warn(LOG_TARGET, "client certificate refused",
                                {{"peer", peer.to_string()}, {"reason", verdict.error()}});
        }
      }
      if (admitted) {
        co_await serve_requests(impl, st, stream, tcp, peer, true);
      }
    } else {
      co_await serve_requests(impl, st, tcp, tcp, peer, false);
    }
  } catch (const std::exception& e) {
    dadur_base::log::debug(LOG_TARGET, "connection ended", {{"error", e.what()}});
  }
  st->close_socket();
  st->close_socket = nullptr;
  {
    std::lock_guard lock(impl->mu);
    impl->conns.erase(id);
    if (st->evicted) {
      --impl->evicting;
    } else {
      impl->uncount_locked(st->ip);
    }
  }
  impl->active.fetch_sub(1);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

asio::awaitable<AcceptEnd> accept_loop(std::shared_ptr<Server::Impl> impl) {
  for (;;) {
    if (impl->is_stopping()) co_return AcceptEnd::Graceful;
    while (impl->active.load() >= impl->options.max_connections) {
      // Full: the connection idle longest makes room (one at a time); with none idle, new
      // connections wait in the listen backlog.
      std::shared_ptr<ConnState> oldest;
      {
        std::lock_guard lock(impl->mu);
        if (impl->evicting == 0) oldest = impl->choose_idle_locked(nullptr);
      }
      if (oldest) Server::Impl::evict(oldest);
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(POLL_INTERVAL);
      auto [tec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (tec == asio::error::operation_aborted) {
        co_return impl->is_stopping() ? AcceptEnd::Graceful : AcceptEnd::Cancelled;
      }
      if (impl->is_stopping()) co_return AcceptEnd::Graceful;
    }
    auto conn_strand = asio::make_strand(*impl->executor);
    auto [ec, socket] = co_await impl->acceptor->async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      co_return impl->is_stopping() ? AcceptEnd::Graceful : AcceptEnd::Cancelled;
    }
    if (ec) {
      if (transient_accept_error(ec)) {
        dadur_base::log::warn(LOG_TARGET, "accept failed", {{"error", ec.message()}});
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(50));
        auto [tec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)tec;
        continue;
      }
      impl->serve_error = ec.message();
      co_return AcceptEnd::Failed;
    }
    PeerAddress peer = peer_of(socket);
    auto st = std::make_shared<ConnState>(asio::strand<asio::any_io_executor>(conn_strand), peer.ip);
    std::uint64_t id = 0;
    std::shared_ptr<ConnState> oldest;
    bool refused = false;
    {
      std::lock_guard lock(impl->mu);
      // Over the address's cap: its connection idle longest makes room; with none idle, the new
      // connection is closed at once.
      if (auto it = impl->per_address.find(peer.ip);
          it != impl->per_address.end() && it->second >= impl->options.max_connections_per_address) {
        oldest = impl->choose_idle_locked(&peer.ip);
        refused = !oldest;
      }
      if (!refused) {
        id = impl->next_id++;
        impl->conns.emplace(id, st);
        ++impl->per_address[peer.ip];
      }
    }
    if (oldest) Server::Impl::evict(oldest);
    if (refused) {
      dadur_base::log::debug(LOG_TARGET, "connection refused: address at its connection cap",
                             {{"peer", peer.to_string()}});
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    impl->active.fetch_add(1);
    asio::co_spawn(st->strand, session(impl, st, id, std::move(socket), std::move(peer)), asio::detached);
  }
}

}  // namespace

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() {
  if (impl_) shutdown();
}

std::uint16_t Server::port() const { return impl_->port; }

asio::awaitable<std::expected<void, ServeError>> Server::bind(SocketAddress address) {
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  impl->executor = ex;
  if (impl->options.tls) {
    impl->ssl.emplace(asio::ssl::context::tls_server);
    auto ok = setup_tls(*impl->ssl, *impl->options.tls);
    if (!ok) {
      impl->ssl.reset();
      co_return std::unexpected(ServeError(ServeError::Kind::Tls, fmt::format("install certificate chain and key: {}", ok.error())));
    }
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) co_return std::unexpected(ServeError(ServeError::Kind::Bind, ec.message()));
  tcp::endpoint ep(ip, address.port);
  tcp::acceptor acc(ex);
  if (acc.open(ep.protocol(), ec); ec) co_return std::unexpected(ServeError(ServeError::Kind::Bind, ec.message()));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  // The unspecified IPv6 address listens on both families (IPv4 peers are reported in their own
  // form); any other IPv6 address serves IPv6 alone.
  if (ip.is_v6()) acc.set_option(asio::ip::v6_only(!ip.to_v6().is_unspecified()), ec);
  if (acc.bind(ep, ec); ec) co_return std::unexpected(ServeError(ServeError::Kind::Bind, ec.message()));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    co_return std::unexpected(ServeError(ServeError::Kind::Bind, ec.message()));
  }
  impl->port = acc.local_endpoint(ec).port();
  impl->acceptor.emplace(std::move(acc));
  co_return std::expected<void, ServeError>{};
}

asio::awaitable<std::expected<void, ServeError>> Server::serve() {
  auto impl = impl_;
  if (!impl->acceptor) co_return std::unexpected(ServeError(ServeError::Kind::Serve, "serve called before bind"));
  auto strand = asio::make_strand(*impl->executor);
  {
    std::lock_guard lock(impl->mu);
    impl->accept_strand.emplace(strand);
  }
  AcceptEnd end = AcceptEnd::Cancelled;
  try {
    end = co_await asio::co_spawn(strand, accept_loop(impl), asio::use_awaitable);
  } catch (const std::exception&) {
    end = AcceptEnd::Cancelled;
  }
  asio::post(strand, [impl] {
    boost::system::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
  if (end == AcceptEnd::Failed) {
    impl->close_all(false);
    co_return std::unexpected(ServeError(ServeError::Kind::Serve, impl->serve_error));
  }
  if (end == AcceptEnd::Cancelled) {
    impl->close_all(false);
    co_return std::expected<void, ServeError>{};
  }
  // Graceful: requests in progress are answered, idle connections closed.
  impl->close_all(true);
  try {
    while (impl->active.load() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  } catch (const std::exception&) {
    impl->close_all(false);
  }
  co_return std::expected<void, ServeError>{};
}

void Server::shutdown() {
  auto impl = impl_;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopping) return;
    impl->stopping = true;
    strand = impl->accept_strand;
  }
  if (strand) {
    asio::post(*strand, [impl] {
      boost::system::error_code ec;
      if (impl->acceptor) impl->acceptor->cancel(ec);
    });
  }
  impl->close_all(true);
}

}  // namespace dadur_http
