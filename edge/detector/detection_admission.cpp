#include "edge/detector/detection_admission.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/src/json/write.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_edge::detector {

namespace {

namespace pg = dadur_persist::store::postgres;
namespace sq = dadur_persist::store::sqlite;

DerivedError backend(std::string text) { return DerivedError{DerivedError::Kind::Backend, std::move(text)}; }

std::string conflict_text(const std::string& id) {
  return fmt::format("detection_id {} already exists with different persist_row_hash", id);
}

std::string observed_at_text(const dadur_base::rfc3339::Instant& at) {
  return dadur_base::rfc3339::format(at, dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::PlusZero);
}

// The standard text forms of a UUID: 32 hexadecimal digits, optionally hyphenated 8-4-4-4-12,
// optionally in braces or behind "urn:uuid:". Gives the canonical lowercase hyphenated form.
std::expected<std::string, std::string> parse_uuid(std::string_view text) {
  std::string_view t = text;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  std::string digits;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place) {
        if (t[i] != '-') return std::unexpected(fmt::format("invalid group separator at {}", i));
        continue;
      }
      digits.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    digits = std::string(t);
  } else {
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", t.size()));
  }
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(digits[i]))) {
      return std::unexpected(fmt::format("invalid character at {}", i));
    }
    digits[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
  }
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
                     digits.substr(16, 4), digits.substr(20));
}

class SqliteAdmission final : public EdgeDetectionAdmission {
 public:
  explicit SqliteAdmission(std::shared_ptr<const sq::SqliteBackend> backend) : backend_(std::move(backend)) {}

  std::expected<void, DerivedError> put_edge_detection_event(EdgeDetectionEvent e) const override {
    return backend_->with_connection([&](sq::Connection& conn) -> std::expected<void, DerivedError> {
      const std::string observed = observed_at_text(e.observed_at);
      const std::string evidence = dadur_base::json::to_text(e.evidence);
      auto insert = [&]() -> std::expected<std::int64_t, sq::SqliteError> {
        auto stmt = conn.prepare(
            "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, observed_at, "
            "evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, "
            "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (detection_id) DO NOTHING");
        if (!stmt) return std::unexpected(stmt.error());
        const std::string_view texts[] = {e.detection_id, e.tenant_id, e.detector_kind, e.subject_key_id, observed,
                                          evidence, e.severity, e.signature, e.signing_key_id};
        for (int i = 0; i < 9; ++i) {
          if (auto b = stmt->bind(i + 1, texts[i]); !b) return std::unexpected(b.error());
        }
        if (auto b = stmt->bind(10, static_cast<std::int64_t>(e.signature_verified ? 1 : 0)); !b) return std::unexpected(b.error());
        if (auto b = stmt->bind(11, std::string_view(e.persist_row_hash)); !b) return std::unexpected(b.error());
        if (auto s = stmt->step(); !s) return std::unexpected(s.error());
        return conn.changes();
      };
      auto inserted = insert();
      if (!inserted) return std::unexpected(backend("insert edge_detection_events: " + inserted.error().to_string()));
      if (*inserted == 1) return {};
      auto check = [&]() -> std::expected<std::optional<std::string>, sq::SqliteError> {
        auto stmt = conn.prepare("SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, std::string_view(e.detection_id)); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        if (stmt->column_storage(0) != sq::Storage::Text) {
          return std::unexpected(sq::SqliteError{0, "persist_row_hash is not text"});
        }
        return std::optional<std::string>(stmt->column_text(0));
      };
      auto stored = check();
      if (!stored) return std::unexpected(backend("conflict check: " + stored.error().to_string()));
      if (!*stored || **stored == e.persist_row_hash) return {};
      return std::unexpected(DerivedError{DerivedError::Kind::Conflict, conflict_text(e.detection_id)});
    });
  }

 private:
  std::shared_ptr<const sq::SqliteBackend> backend_;
};

class PostgresAdmission final : public EdgeDetectionAdmission {
 public:
  explicit PostgresAdmission(std::shared_ptr<const pg::PostgresBackend> backend) : backend_(std::move(backend)) {}

  std::expected<void, DerivedError> put_edge_detection_event(EdgeDetectionEvent e) const override {
    auto client = backend_->get_client();
    if (!client) return std::unexpected(backend(client.error().to_string()));
    auto uuid = parse_uuid(e.detection_id);
    if (!uuid) {
      return std::unexpected(DerivedError{DerivedError::Kind::InvalidArgument,
                                          fmt::format("detection_id must be a UUID (got {}): {}", e.detection_id,
                                                      uuid.error())});
    }
    const pg::Param id{pg::oid::UUID, *uuid, false};
    auto inserted = (*client)->execute(
        "INSERT INTO zuzadezuz.edge_detection_events (detection_id, tenant_id, detector_kind, subject_key_id, "
        "observed_at, evidence, severity, signature, signing_key_id, signature_verified, persist_row_hash) VALUES ($1, "
        "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (detection_id) DO NOTHING",
        {id, pg::Param::text(e.tenant_id), pg::Param::text(e.detector_kind), pg::Param::text(e.subject_key_id),
         pg::Param::timestamptz(e.observed_at), pg::Param::jsonb(dadur_base::json::to_text(e.evidence)),
         pg::Param::text(e.severity), pg::Param::text(e.signature), pg::Param::text(e.signing_key_id),
         pg::Param::boolean(e.signature_verified), pg::Param::text(e.persist_row_hash)});
    if (!inserted) return std::unexpected(backend("insert edge_detection_events: " + inserted.error().to_string()));
    if (*inserted == 1) return {};
    auto rows = (*client)->query(
        "SELECT persist_row_hash::text FROM zuzadezuz.edge_detection_events WHERE detection_id = $1 LIMIT 1", {id});
    if (!rows) return std::unexpected(backend("conflict check: " + rows.error().to_string()));
    if (rows->empty() || rows->is_null(0, 0)) return {};
    if (std::string(rows->value(0, 0)) == e.persist_row_hash) return {};
    return std::unexpected(DerivedError{DerivedError::Kind::Conflict, conflict_text(e.detection_id)});
  }

 private:
  std::shared_ptr<const pg::PostgresBackend> backend_;
};

}  // namespace

std::shared_ptr<EdgeDetectionAdmission> sqlite_detection_admission(std::shared_ptr<const sq::SqliteBackend> backend) {
  return std::make_shared<SqliteAdmission>(std::move(backend));
}

std::shared_ptr<EdgeDetectionAdmission> postgres_detection_admission(std::shared_ptr<const pg::PostgresBackend> backend) {
  return std::make_shared<PostgresAdmission>(std::move(backend));
}

}  // namespace dadur_edge::detector
