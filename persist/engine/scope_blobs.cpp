#include "persist/engine/scope_blobs.hpp"

#include <limits>

#include <fmt/format.h>

#include "persist/engine/blob_rows.hpp"
#include "persist/engine/engine.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::blob_store {

namespace pg = store::postgres;
namespace sq = store::sqlite;

namespace {

constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::expected<dadur_base::Bytes, std::string> sq_blob(const sq::Statement& st, int column) {
  if (st.column_storage(column) != sq::Storage::Blob) {
    return std::unexpected(fmt::format("column {}: expected Blob, found {}", column, sq::to_string(st.column_storage(column))));
  }
  return std::get<dadur_base::Bytes>(st.column_value(column));
}

}  // namespace

std::expected<ScopeBlobSymbol, BlobError> decode_scope_blob_symbol(RawScopeBlobSymbol raw) {
  if (raw.symbol_index < 0 || raw.symbol_index > 65535) {
    return std::unexpected(
        BlobError::backend(fmt::format("federation_scope_blobs.symbol_index out of u16 range: {}", raw.symbol_index)));
  }
  if (raw.nonce.size() != 24) {
    return std::unexpected(BlobError::backend(fmt::format("federation_scope_blobs.nonce is {} bytes, expected 24", raw.nonce.size())));
  }
  if (raw.tag.size() != 16) {
    return std::unexpected(BlobError::backend(fmt::format("federation_scope_blobs.tag is {} bytes, expected 16", raw.tag.size())));
  }
  ScopeBlobSymbol out;
  out.symbol_index = static_cast<std::uint16_t>(raw.symbol_index);
  std::copy(raw.nonce.begin(), raw.nonce.end(), out.nonce.begin());
  out.ciphertext = std::move(raw.ciphertext);
  std::copy(raw.tag.begin(), raw.tag.end(), out.tag.begin());
  out.group_dek_epoch = raw.epoch < 0 ? 0 : static_cast<std::uint64_t>(raw.epoch);
  return out;
}

std::expected<void, BlobError> put_scope_blob(const BackendDispatch& backend, const std::array<std::uint8_t, 32>& record_id,
                                              std::uint16_t symbol_index, const std::array<std::uint8_t, 24>& nonce,
                                              dadur_base::ByteView ciphertext, const std::array<std::uint8_t, 16>& tag,
                                              const GroupDekRef& group_dek) {
  const dadur_base::Bytes id(record_id.begin(), record_id.end());
  if (const auto* s = backend.sqlite()) {
    if (group_dek.epoch > I64_MAX) {
      return std::unexpected(
          BlobError::invalid_argument("group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is INTEGER"));
    }
    const std::string now = rows::now_text();
    return s->with_connection([&](sq::Connection& conn) -> std::expected<void, BlobError> {
      auto fail = [](const std::string& m) { return BlobError::backend("put_scope_blob: " + m); };
      auto st = conn.prepare(
          "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch, admitted_at, "
          "last_accessed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (record_id, symbol_index) DO NOTHING");
      if (!st) return std::unexpected(fail(st.error().message));
      const sq::Value params[] = {id,
                                  static_cast<std::int64_t>(symbol_index),
                                  dadur_base::Bytes(nonce.begin(), nonce.end()),
                                  dadur_base::Bytes(ciphertext.begin(), ciphertext.end()),
                                  dadur_base::Bytes(tag.begin(), tag.end()),
                                  static_cast<std::int64_t>(group_dek.epoch),
                                  now};
      if (auto b = sq::bind_all(*st, params); !b) return std::unexpected(fail(b.error().message));
      if (auto r = st->step(); !r) return std::unexpected(fail(r.error().message));
      return {};
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
  if (group_dek.epoch > I64_MAX) {
    return std::unexpected(
        BlobError::invalid_argument("group_dek_epoch exceeds i64 — federation_scope_blobs.group_dek_epoch is BIGINT"));
  }
  auto n = (*client)->execute(
      "INSERT INTO zuzadezuz.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, group_dek_epoch) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (record_id, symbol_index) DO NOTHING",
      {pg::Param::bytea(id), pg::Param::int4(symbol_index), pg::Param::bytea(dadur_base::ByteView(nonce)),
       pg::Param::bytea(ciphertext), pg::Param::bytea(dadur_base::ByteView(tag)),
       pg::Param::int8(static_cast<std::int64_t>(group_dek.epoch))});
  if (!n) return std::unexpected(BlobError::backend("put_scope_blob insert: " + n.error().message));
  return {};
}

std::expected<std::optional<ScopeBlobSymbol>, BlobError> get_scope_blob(const BackendDispatch& backend,
                                                                        const std::array<std::uint8_t, 32>& record_id,
                                                                        std::uint16_t symbol_index) {
  const dadur_base::Bytes id(record_id.begin(), record_id.end());
  std::optional<RawScopeBlobSymbol> raw;
  if (const auto* s = backend.sqlite()) {
    const std::string now = rows::now_text();
    auto read = s->with_connection([&](sq::Connection& conn) -> std::expected<void, std::string> {
      auto upd = conn.prepare("UPDATE federation_scope_blobs SET last_accessed_at = ?3 WHERE record_id = ?1 AND symbol_index = ?2");
      if (!upd) return std::unexpected(upd.error().message);
      const sq::Value up[] = {id, static_cast<std::int64_t>(symbol_index), now};
      if (auto b = sq::bind_all(*upd, up); !b) return std::unexpected(b.error().message);
      if (auto r = upd->step(); !r) return std::unexpected(r.error().message);
      auto sel = conn.prepare(
          "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM federation_scope_blobs WHERE record_id = ?1 AND "
          "symbol_index = ?2");
      if (!sel) return std::unexpected(sel.error().message);
      const sq::Value key[] = {id, static_cast<std::int64_t>(symbol_index)};
      if (auto b = sq::bind_all(*sel, key); !b) return std::unexpected(b.error().message);
      auto row = sel->step();
      if (!row) return std::unexpected(row.error().message);
      if (!*row) return {};
      if (sel->column_storage(0) != sq::Storage::Integer || sel->column_storage(4) != sq::Storage::Integer) {
        return std::unexpected(std::string("symbol_index and group_dek_epoch must be integers"));
      }
      auto nonce = sq_blob(*sel, 1);
      auto ciphertext = sq_blob(*sel, 2);
      auto tag = sq_blob(*sel, 3);
      if (!nonce) return std::unexpected(nonce.error());
      if (!ciphertext) return std::unexpected(ciphertext.error());
      if (!tag) return std::unexpected(tag.error());
      raw = RawScopeBlobSymbol{sel->column_int64(0), std::move(*nonce), std::move(*ciphertext), std::move(*tag), sel->column_int64(4)};
      return {};
    });
    if (!read) return std::unexpected(BlobError::backend("get_scope_blob: " + read.error()));
  } else {
    auto client = backend.postgres()->get_client();
    if (!client) return std::unexpected(BlobError::backend(client.error().to_string()));
    auto rows = (*client)->query(
        "UPDATE zuzadezuz.federation_scope_blobs SET last_accessed_at = NOW() WHERE record_id = $1 AND symbol_index = $2 "
        "RETURNING symbol_index, nonce, ciphertext, tag, group_dek_epoch",
        {pg::Param::bytea(id), pg::Param::int4(symbol_index)});
    if (!rows) return std::unexpected(BlobError::backend("get_scope_blob update+select: " + rows.error().message));
    if (rows->empty()) return std::optional<ScopeBlobSymbol>{};
    const auto row = rows->row(0);
    // Read one after the other, each checked as it is read.
    auto index = pg::safe_get_with<std::int32_t>(row, "symbol_index", BlobError::backend);
    if (!index) return std::unexpected(index.error());
    auto nonce = pg::safe_get_with<dadur_base::Bytes>(row, "nonce", BlobError::backend);
    if (!nonce) return std::unexpected(nonce.error());
    auto ciphertext = pg::safe_get_with<dadur_base::Bytes>(row, "ciphertext", BlobError::backend);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto tag = pg::safe_get_with<dadur_base::Bytes>(row, "tag", BlobError::backend);
    if (!tag) return std::unexpected(tag.error());
    auto epoch = pg::safe_get_with<std::int64_t>(row, "group_dek_epoch", BlobError::backend);
    if (!epoch) return std::unexpected(epoch.error());
    raw = RawScopeBlobSymbol{*index, std::move(*nonce), std::move(*ciphertext), std::move(*tag), *epoch};
  }
  if (!raw) return std::optional<ScopeBlobSymbol>{};
  auto symbol = decode_scope_blob_symbol(std::move(*raw));
  if (!symbol) return std::unexpected(symbol.error());
  return std::optional(std::move(*symbol));
}

}  // namespace dadur_persist::engine::blob_store
