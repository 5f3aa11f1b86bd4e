#include "edge/transport/key_directory.hpp"

#include <fmt/format.h>

#include "persist/store/async.hpp"
#include "persist/store/backend.hpp"

namespace dadur_edge::transport::http {

namespace {

class StoreKeyDirectory final : public KeyDirectory {
 public:
  StoreKeyDirectory(std::shared_ptr<const dadur_persist::store::backend::Backend> store,
                    std::shared_ptr<boost::asio::thread_pool> pool)
      : store_(std::move(store)), pool_(std::move(pool)) {}

  boost::asio::awaitable<std::expected<std::optional<Ed25519Key>, verify::VerifyError>> lookup_public_key(
      std::string key_id) const override {
    // A named closure holding plain pointers: g++ 12 may destroy a temporary of a co_await
    // expression twice.
    const auto* store = store_.get();
    const std::string* id = &key_id;
    auto read = [store, id] { return store->lookup_public_key(*id); };
    auto found = co_await dadur_persist::store::run_blocking(*pool_, read);
    if (!found) {
      co_return std::unexpected(
          verify::VerifyError::substrate_unavailable(fmt::format("lookup_public_key: {}", found.error().to_string())));
    }
    if (!found->has_value()) co_return std::optional<Ed25519Key>{};
    Ed25519Key key{};
    const auto& bytes = (*found)->ed25519.bytes;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    co_return std::optional<Ed25519Key>(key);
  }

 private:
  std::shared_ptr<const dadur_persist::store::backend::Backend> store_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace

std::shared_ptr<KeyDirectory> store_key_directory(std::shared_ptr<const dadur_persist::store::backend::Backend> store,
                                                  std::shared_ptr<boost::asio::thread_pool> blocking_pool) {
  return std::make_shared<StoreKeyDirectory>(std::move(store), std::move(blocking_pool));
}

}  // namespace dadur_edge::transport::http
