#include "http/src/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/src/pem.hpp"

namespace dadur_http {

namespace asio = boost::asio;

namespace {

using Result = std::expected<ClientResponse, ClientError>;

std::string openssl_error_text() { return pem::openssl_error_text("unknown TLS library error"); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::expected<X509Ptr, std::string> parse_der_cert(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return std::unexpected(openssl_error_text());
  return X509Ptr(x);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  ClientResponse response;
  bool headers_done = false;
  std::size_t max_body = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::function<void(Result)> complete;

  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers{};
    t->headers_done = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->response.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->response.status >= 200) t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_body) return 0;  // aborts the transfer
  t->response.body.append(data, n);
  return n;
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)) {}
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    if (multi != nullptr) curl_multi_wakeup(multi);
    if (worker.joinable()) worker.join();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  ClientOptions options;
  std::vector<X509Ptr> roots;
  std::vector<X509Ptr> chain;
  PkeyPtr key;

  CURLM* multi = nullptr;
  std::thread worker;
  std::mutex mu;
  bool stop = false;                                // guarded by mu
  std::deque<std::unique_ptr<Transfer>> incoming;   // guarded by mu
  std::map<CURL*, std::unique_ptr<Transfer>> running;  // worker thread only

  void enqueue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      if (!stop) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      t->complete(std::unexpected(ClientError(ClientError::Kind::Other, "HTTP client shut down")));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    auto t = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    if (t->headers_done && t->response.status > 0) {
      t->response.body_complete = (code == CURLE_OK);
      if (!t->response.body_complete) t->response.body.clear();
      t->complete(std::move(t->response));
      return;
    }
    std::string text = t->errbuf[0] != '\0' ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    ClientError::Kind kind = ClientError::Kind::Other;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      kind = ClientError::Kind::Timeout;
    } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
               code == CURLE_COULDNT_RESOLVE_PROXY) {
      kind = ClientError::Kind::Connect;
    }
    t->complete(std::unexpected(ClientError(kind, std::move(text))));
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      bool stopping = false;
      {
        std::lock_guard lock(mu);
        fresh.swap(incoming);
        stopping = stop;
      }
      for (auto& t : fresh) {
        CURL* e = t->easy;
        running.emplace(e, std::move(t));
        curl_multi_add_handle(multi, e);
      }
      if (stopping) break;
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [e, t] : running) {
      curl_multi_remove_handle(multi, e);
      t->complete(std::unexpected(ClientError(ClientError::Kind::Other, "HTTP client shut down")));
    }
    running.clear();
  }
};

namespace {

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* impl = static_cast<Client::Impl*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!impl->roots.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& r : impl->roots) {
      X509_STORE_add_cert(store, r.get());  // a certificate already present is no failure
    }
    ERR_clear_error();
  }
  if (impl->key) {
    if (SSL_CTX_use_certificate(ctx, impl->chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (std::size_t i = 1; i < impl->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, impl->chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, impl->key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

std::expected<Client, std::string> Client::create(ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>(std::move(options));
  for (const auto& der : impl->options.extra_roots_der) {
    auto x = parse_der_cert(der);
    if (!x) return std::unexpected(fmt::format("extra root certificate: {}", x.error()));
    impl->roots.push_back(std::move(*x));
  }
  if (impl->options.identity) {
    const auto& id = *impl->options.identity;
    if (id.cert_chain_der.empty()) return std::unexpected(std::string("client identity has no certificate"));
    for (const auto& der : id.cert_chain_der) {
      auto x = parse_der_cert(der);
      if (!x) return std::unexpected(fmt::format("client certificate: {}", x.error()));
      impl->chain.push_back(std::move(*x));
    }
    const unsigned char* p = id.private_key_der.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.private_key_der.size()));
    if (k == nullptr) return std::unexpected(fmt::format("client key: {}", openssl_error_text()));
    impl->key = PkeyPtr(k);
    if (X509_check_private_key(impl->chain.front().get(), k) != 1) {
      return std::unexpected(fmt::format("client key does not match its certificate: {}", openssl_error_text()));
    }
  }
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
  Impl* raw = impl.get();
  impl->worker = std::thread([raw] { raw->run(); });
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::send(ClientRequest request) const {
  auto impl = impl_;
  if (impl->options.timeout.count() <= 0) {
    co_return std::unexpected(ClientError(ClientError::Kind::Timeout, "request timed out (zero timeout)"));
  }
  auto t = std::make_unique<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) co_return std::unexpected(ClientError(ClientError::Kind::Other, "curl_easy_init failed"));
  t->max_body = impl->options.max_response_body;
  t->body = std::move(request.body);
  CURL* e = t->easy;
  const long timeout_ms = static_cast<long>(impl->options.timeout.count());
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl.get());
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& f : request.headers) {
    t->headers = curl_slist_append(t->headers, fmt::format("{}: {}", f.name, f.value).c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  // The initiation captures only raw pointers: g++ 12 may destroy temporaries of a co_await
  // expression twice, which must not touch a reference count.
  Impl* raw_impl = impl.get();
  std::unique_ptr<Transfer>* transfer = &t;
  auto initiation = [raw_impl, transfer](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    (*transfer)->complete = [tracked, h](Result r) mutable {
      asio::post(tracked, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    };
    raw_impl->enqueue(std::move(*transfer));
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(initiation, asio::use_awaitable);
  co_return result;
}

}  // namespace dadur_http
