#include "persist/engine/at_rest_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "persist/engine/engine.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::at_rest_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;

namespace {

dadur_base::Bytes key_bytes(const Sha256& sha) { return dadur_base::Bytes(sha.begin(), sha.end()); }

std::expected<Sha256, std::string> as_address(const dadur_base::Bytes& bytes) {
  if (bytes.size() != 32) return std::unexpected(fmt::format("at_rest_sha256 is {} bytes, expected 32", bytes.size()));
  Sha256 out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Runs `body` on the SQLite connection; a SQLite failure becomes "{label}: {message}".
template <class T, class Body>
std::expected<T, BlobError> on_sqlite(const sq::SqliteBackend& backend, std::string_view label, Body body) {
  return backend.with_connection([&](sq::Connection& conn) -> std::expected<T, BlobError> {
    auto fail = [&](const sq::SqliteError& e) { return BlobError::backend(fmt::format("{}: {}", label, e.message)); };
    return body(conn, fail);
  });
}

}  // namespace

std::expected<std::vector<Sha256>, BlobError> list_at_rest_blobs_for_recipients(const BackendDispatch& backend,
                                                                              std::string_view cohort_scope,
                                                                              std::span<const std::string> recipients) {
  constexpr std::string_view label = "list_at_rest_blobs_for_recipients";
  std::vector<Sha256> out;
  if (const auto* s = backend.sqlite()) {
    // The scope is ?1; each recipient gets the next numbered placeholder.
    std::vector<sq::Value> params{sq::Value(std::string(cohort_scope))};
    std::string placeholders;
    for (const auto& r : recipients) {
      params.emplace_back(r);
      if (!placeholders.empty()) placeholders += ", ";
      placeholders += fmt::format("?{}", params.size());
    }
    const std::string sql = fmt::format(
        "SELECT DISTINCT at_rest_sha256 FROM federation_blob_key_grants WHERE cohort_scope = ?1 AND recipient_key_id IN "
        "({}) ORDER BY at_rest_sha256",
        placeholders);
    return on_sqlite<std::vector<Sha256>>(
        *s, label, [&](sq::Connection& conn, auto fail) -> std::expected<std::vector<Sha256>, BlobError> {
          auto stmt = conn.prepare(sql);
          if (!stmt) return std::unexpected(fail(stmt.error()));
          if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error()));
          for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(fail(row.error()));
            if (!*row) break;
            if (stmt->column_storage(0) != sq::Storage::Blob) {
              return std::unexpected(fail(
                  sq::invalid_column_type(0, stmt->column_name(0), sq::to_string(stmt->column_storage(0)))));
            }
            auto address = as_address(std::get<dadur_base::Bytes>(stmt->column_value(0)));
            if (!address) return std::unexpected(BlobError::backend(address.error()));
            out.push_back(*address);
          }
          return std::move(out);
        });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  const std::vector<std::string> list(recipients.begin(), recipients.end());
  auto rows = (*client)->query(
      "SELECT DISTINCT at_rest_sha256 FROM zuzadezuz.federation_blob_key_grants WHERE cohort_scope = $1 AND "
      "recipient_key_id = ANY($2) ORDER BY at_rest_sha256",
      {pg::Param::text(cohort_scope), pg::Param::text_array(list)});
  if (!rows) return std::unexpected(BlobError::backend(fmt::format("{}: {}", label, rows.error().message)));
  for (int i = 0; i < rows->size(); ++i) {
    auto bytes = pg::safe_get_with<dadur_base::Bytes>(rows->row(i), "at_rest_sha256", BlobError::backend);
    if (!bytes) return std::unexpected(bytes.error());
    auto address = as_address(*bytes);
    if (!address) return std::unexpected(BlobError::backend(address.error()));
    out.push_back(*address);
  }
  return out;
}

std::expected<std::vector<std::string>, BlobError> list_at_rest_grant_recipients(const BackendDispatch& backend,
                                                                                 const Sha256& at_rest_sha256,
                                                                                 std::string_view excluded) {
  constexpr std::string_view label = "list_at_rest_grant_recipients";
  std::vector<std::string> out;
  if (const auto* s = backend.sqlite()) {
    return on_sqlite<std::vector<std::string>>(
        *s, label, [&](sq::Connection& conn, auto fail) -> std::expected<std::vector<std::string>, BlobError> {
          auto stmt = conn.prepare(
              "SELECT recipient_key_id FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 AND recipient_key_id "
              "!= ?2 ORDER BY recipient_key_id");
          if (!stmt) return std::unexpected(fail(stmt.error()));
          const sq::Value params[] = {key_bytes(at_rest_sha256), std::string(excluded)};
          if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error()));
          for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(fail(row.error()));
            if (!*row) break;
            out.push_back(stmt->column_text(0));
          }
          return std::move(out);
        });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "SELECT recipient_key_id FROM zuzadezuz.federation_blob_key_grants WHERE at_rest_sha256 = $1 AND recipient_key_id "
      "!= $2 ORDER BY recipient_key_id",
      {pg::Param::bytea(key_bytes(at_rest_sha256)), pg::Param::text(excluded)});
  if (!rows) return std::unexpected(BlobError::backend(fmt::format("{}: {}", label, rows.error().message)));
  for (int i = 0; i < rows->size(); ++i) {
    auto id = pg::safe_get_with<std::string>(rows->row(i), "recipient_key_id", BlobError::backend);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

std::expected<std::optional<AtRestGrant>, BlobError> get_at_rest_grant(const BackendDispatch& backend,
                                                                      const Sha256& at_rest_sha256,
                                                                      std::string_view recipient_key_id) {
  constexpr std::string_view label = "get_at_rest_grant";
  if (const auto* s = backend.sqlite()) {
    return on_sqlite<std::optional<AtRestGrant>>(
        *s, label, [&](sq::Connection& conn, auto fail) -> std::expected<std::optional<AtRestGrant>, BlobError> {
          auto stmt = conn.prepare(
              "SELECT wrap_algorithm, wrapped_dek FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 AND "
              "recipient_key_id = ?2");
          if (!stmt) return std::unexpected(fail(stmt.error()));
          const sq::Value params[] = {key_bytes(at_rest_sha256), std::string(recipient_key_id)};
          if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error()));
          auto row = stmt->step();
          if (!row) return std::unexpected(fail(row.error()));
          if (!*row) return std::optional<AtRestGrant>{};
          return std::optional<AtRestGrant>(AtRestGrant{stmt->column_text(0), stmt->column_text(1)});
        });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto rows = (*client)->query(
      "SELECT wrap_algorithm, wrapped_dek FROM zuzadezuz.federation_blob_key_grants WHERE at_rest_sha256 = $1 AND "
      "recipient_key_id = $2",
      {pg::Param::bytea(key_bytes(at_rest_sha256)), pg::Param::text(recipient_key_id)});
  if (!rows) return std::unexpected(BlobError::backend(fmt::format("{}: {}", label, rows.error().message)));
  if (rows->empty()) return std::optional<AtRestGrant>{};
  auto algorithm = pg::safe_get_with<std::string>(rows->row(0), "wrap_algorithm", BlobError::backend);
  if (!algorithm) return std::unexpected(algorithm.error());
  auto wrapped = pg::safe_get_with<std::string>(rows->row(0), "wrapped_dek", BlobError::backend);
  if (!wrapped) return std::unexpected(wrapped.error());
  return std::optional<AtRestGrant>(AtRestGrant{std::move(*algorithm), std::move(*wrapped)});
}

std::expected<void, BlobError> put_at_rest_grant(const BackendDispatch& backend, const Sha256& at_rest_sha256,
                                                 std::string_view recipient_key_id, std::string_view wrap_algorithm,
                                                 std::string_view wrapped_dek, std::string_view cohort_scope) {
  constexpr std::string_view label = "put_at_rest_grant";
  if (const auto* s = backend.sqlite()) {
    return on_sqlite<void>(*s, label, [&](sq::Connection& conn, auto fail) -> std::expected<void, BlobError> {
      auto stmt = conn.prepare(
          "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, wrapped_dek, "
          "cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (at_rest_sha256, recipient_key_id) DO NOTHING");
      if (!stmt) return std::unexpected(fail(stmt.error()));
      const sq::Value params[] = {key_bytes(at_rest_sha256), std::string(recipient_key_id),
                                  std::string(wrap_algorithm), std::string(wrapped_dek), std::string(cohort_scope)};
      if (auto b = sq::bind_all(*stmt, params); !b) return std::unexpected(fail(b.error()));
      if (auto r = stmt->step(); !r) return std::unexpected(fail(r.error()));
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  auto n = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, wrapped_dek, "
      "cohort_scope) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (at_rest_sha256, recipient_key_id) DO NOTHING",
      {pg::Param::bytea(key_bytes(at_rest_sha256)), pg::Param::text(recipient_key_id), pg::Param::text(wrap_algorithm),
       pg::Param::text(wrapped_dek), pg::Param::text(cohort_scope)});
  if (!n) return std::unexpected(BlobError::backend(fmt::format("{}: {}", label, n.error().message)));
  return {};
}

}  // namespace dadur_persist::engine::at_rest_store
