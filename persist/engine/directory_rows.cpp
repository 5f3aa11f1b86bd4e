#include "persist/engine/directory_rows.hpp"

#include <fmt/format.h>

#include "base/src/hex.hpp"
#include "base/src/json/parse.hpp"
#include "base/src/json/write.hpp"
#include "dadur-crypto/src/random.hpp"
#include "persist/engine/engine.hpp"
#include "persist/federation/attestation_admission.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/postgres/row_ext.hpp"
#include "persist/store/sqlite.hpp"

namespace dadur_persist::engine::directory_rows {

namespace pg = store::postgres;
namespace sq = store::sqlite;
namespace rfc3339 = dadur_base::rfc3339;
namespace json = dadur_base::json;
using federation::Error;
using rfc3339::Instant;

namespace {

// ---- one statement interface over both dialects ----------------------------------------------
//
// Statements are written once in the PostgreSQL form; the SQLite form drops the schema prefix
// and numbers its parameters "?N". Dialect-specific statements are given in both forms.

struct Param {
  enum class Kind { Null, Text, Int, Real, Blob, Time, Json, Uuid } kind = Kind::Null;
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
  dadur_base::Bytes blob;
  Instant time;

  static Param null_of(Kind k) { Param p; p.kind = Kind::Null; p.integer = static_cast<int>(k); return p; }
  static Param of_text(std::string v) { Param p; p.kind = Kind::Text; p.text = std::move(v); return p; }
  static Param of_opt_text(const std::optional<std::string>& v) { return v ? of_text(*v) : null_of(Kind::Text); }
  static Param of_int(std::int64_t v) { Param p; p.kind = Kind::Int; p.integer = v; return p; }
  static Param of_real(double v) { Param p; p.kind = Kind::Real; p.real = v; return p; }
  static Param of_blob(dadur_base::Bytes v) { Param p; p.kind = Kind::Blob; p.blob = std::move(v); return p; }
  static Param of_time(Instant v) { Param p; p.kind = Kind::Time; p.time = v; return p; }
  static Param of_opt_time(const std::optional<Instant>& v) { return v ? of_time(*v) : null_of(Kind::Time); }
  static Param of_json(std::string v) { Param p; p.kind = Kind::Json; p.text = std::move(v); return p; }
};

using TextRow = std::vector<std::optional<std::string>>;

std::string sqlite_time(const Instant& t) { return rfc3339::format(t, rfc3339::Fraction::Auto, rfc3339::Zone::PlusZero); }

std::string to_sqlite_sql(std::string_view pg_sql) {
  std::string out;
  out.reserve(pg_sql.size());
  constexpr std::string_view schema = "zuzadezuz.";
  for (std::size_t i = 0; i < pg_sql.size(); ++i) {
    if (pg_sql.substr(i, schema.size()) == schema) {
      i += schema.size() - 1;
      continue;
    }
    const bool placeholder = pg_sql[i] == '$' && i + 1 < pg_sql.size() && std::isdigit(static_cast<unsigned char>(pg_sql[i + 1]));
    out.push_back(placeholder ? '?' : pg_sql[i]);
  }
  return out;
}

sq::Value sqlite_value(const Param& p) {
  switch (p.kind) {
    case Param::Kind::Null: return sq::Value();
    case Param::Kind::Text:
    case Param::Kind::Json:
    case Param::Kind::Uuid: return sq::Value(p.text);
    case Param::Kind::Int: return sq::Value(p.integer);
    case Param::Kind::Real: return sq::Value(p.real);
    case Param::Kind::Blob: return sq::Value(p.blob);
    case Param::Kind::Time: return sq::Value(sqlite_time(p.time));
  }
  return sq::Value();
}

pg::Param pg_value(const Param& p) {
  switch (p.kind) {
    case Param::Kind::Null: {
      switch (static_cast<Param::Kind>(p.integer)) {
        case Param::Kind::Time: return pg::Param::null(pg::oid::TIMESTAMPTZ);
        case Param::Kind::Real: return pg::Param::null(pg::oid::FLOAT8);
        default: return pg::Param::null(pg::oid::TEXT);
      }
    }
    case Param::Kind::Text:
    case Param::Kind::Uuid: return pg::Param::text(p.text);
    case Param::Kind::Int: return pg::Param::int8(p.integer);
    case Param::Kind::Real: return pg::Param::float8(p.real);
    case Param::Kind::Blob: return pg::Param::bytea(p.blob);
    case Param::Kind::Time: return pg::Param::timestamptz(p.time);
    case Param::Kind::Json: return pg::Param::jsonb(p.text);
  }
  return pg::Param::null();
}

// What a statement failure looks like to the caller: the database's message, and whether it
// was a foreign-key refusal.
struct DbError {
  std::string message;
  bool foreign_key = false;
};

class Db {
 public:
  virtual ~Db() = default;
  virtual bool postgres() const = 0;
  virtual std::expected<std::vector<TextRow>, DbError> query(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual std::expected<std::uint64_t, DbError> execute(std::string_view sql, const std::vector<Param>& params) = 0;
  virtual std::expected<void, DbError> begin() = 0;
  virtual std::expected<void, DbError> commit() = 0;
  virtual void rollback() = 0;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sq::Connection& conn) : conn_(conn) {}
  bool postgres() const override { return false; }

  std::expected<std::vector<TextRow>, DbError> query(std::string_view sql, const std::vector<Param>& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<TextRow> rows;
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(to_error(r.error()));
      if (!*r) break;
      TextRow row;
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (stmt->column_is_null(c)) {
          row.emplace_back();
        } else {
          row.emplace_back(stmt->column_text(c));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::expected<std::uint64_t, DbError> execute(std::string_view sql, const std::vector<Param>& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto r = stmt->step();
      if (!r) return std::unexpected(to_error(r.error()));
      if (!*r) break;
    }
    return static_cast<std::uint64_t>(conn_.changes());
  }

  std::expected<void, DbError> begin() override { return batch("BEGIN IMMEDIATE"); }
  std::expected<void, DbError> commit() override { return batch("COMMIT"); }
  void rollback() override {
    if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
  }

 private:
  static DbError to_error(const sq::SqliteError& e) {
    return DbError{e.message, e.message.find("FOREIGN KEY") != std::string::npos};
  }
  std::expected<void, DbError> batch(std::string_view sql) {
    auto r = conn_.execute_batch(sql);
    if (!r) return std::unexpected(to_error(r.error()));
    return {};
  }
  std::expected<sq::Statement, DbError> prepare(std::string_view sql, const std::vector<Param>& params) {
    auto stmt = conn_.prepare(to_sqlite_sql(sql));
    if (!stmt) return std::unexpected(to_error(stmt.error()));
    std::vector<sq::Value> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(sqlite_value(p));
    if (auto b = sq::bind_all(*stmt, values); !b) return std::unexpected(to_error(b.error()));
    return std::move(*stmt);
  }
  sq::Connection& conn_;
};

class PostgresDb final : public Db {
 public:
  explicit PostgresDb(pg::Client& client) : client_(client) {}
  bool postgres() const override { return true; }

  std::expected<std::vector<TextRow>, DbError> query(std::string_view sql, const std::vector<Param>& params) override {
    auto values = convert(params);
    auto rows = client_.query(sql, values);
    if (!rows) return std::unexpected(to_error(rows.error()));
    std::vector<TextRow> out;
    for (int i = 0; i < rows->size(); ++i) {
      TextRow row;
      for (int c = 0; c < rows->column_count(); ++c) {
        if (rows->is_null(i, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(rows->value(i, c)));
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::expected<std::uint64_t, DbError> execute(std::string_view sql, const std::vector<Param>& params) override {
    auto values = convert(params);
    auto n = client_.execute(sql, values);
    if (!n) return std::unexpected(to_error(n.error()));
    return *n;
  }

  std::expected<void, DbError> begin() override { return batch("BEGIN"); }
  std::expected<void, DbError> commit() override { return batch("COMMIT"); }
  void rollback() override { (void)client_.batch_execute("ROLLBACK"); }

 private:
  static DbError to_error(const pg::PgError& e) {
    return DbError{e.message, e.message.find("foreign key") != std::string::npos};
  }
  static std::vector<pg::Param> convert(const std::vector<Param>& params) {
    std::vector<pg::Param> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(pg_value(p));
    return values;
  }
  std::expected<void, DbError> batch(std::string_view sql) {
    auto r = client_.batch_execute(sql);
    if (!r) return std::unexpected(to_error(r.error()));
    return {};
  }
  pg::Client& client_;
};

// Runs `work(db)` on the back end's connection (SQLite under its mutex, PostgreSQL on a pooled
// connection).
template <class T, class F>
Result<T> with_db(const BackendDispatch& backend, F work) {
  if (const auto* s = backend.sqlite()) {
    return s->with_connection([&](sq::Connection& conn) -> Result<T> {
      SqliteDb db(conn);
      return work(static_cast<Db&>(db));
    });
  }
  auto client = backend.postgres()->get_client();
  if (!client) return std::unexpected(Error::backend(client.error().to_string()));
  PostgresDb db(**client);
  return work(static_cast<Db&>(db));
}

// Runs `work(db)` inside one transaction, rolled back on failure.
template <class T, class F>
Result<T> in_transaction(Db& db, std::string_view context, F work) {
  if (auto b = db.begin(); !b) return std::unexpected(Error::backend(fmt::format("{} begin: {}", context, b.error().message)));
  auto result = work();
  if (result) {
    if (auto c = db.commit(); !c) {
      db.rollback();
      return std::unexpected(Error::backend(fmt::format("{} commit: {}", context, c.error().message)));
    }
    return result;
  }
  db.rollback();
  return result;
}

Error db_backend(std::string_view context, const DbError& e) { return Error::backend(fmt::format("{}: {}", context, e.message)); }

// ---- reading rows ------------------------------------------------------------------------------

// A timestamp column read as text: the SQLite column as stored, the PostgreSQL one in UTC.
std::string time_column(bool postgres, std::string_view column) {
  if (!postgres) return std::string(column);
  return fmt::format("to_char({} AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')", column);
}

std::string hash_column(bool postgres) {
  return postgres ? "encode(original_content_hash, 'hex')" : "lower(hex(original_content_hash))";
}

Result<Instant> read_time(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::unexpected(Error::backend(fmt::format("{}: NULL", column)));
  auto t = sq::parse_rfc3339(*text);
  if (!t) return std::unexpected(Error::backend(fmt::format("{} decode: {}: {}", column, *text, rfc3339::to_string(t.error()))));
  return *t;
}

Result<std::optional<Instant>> read_opt_time(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::optional<Instant>{};
  auto t = read_time(text, column);
  if (!t) return std::unexpected(t.error());
  return std::optional(*t);
}

Result<json::Value> read_json(const std::optional<std::string>& text, std::string_view column) {
  if (!text) return std::unexpected(Error::backend(fmt::format("{}: NULL", column)));
  auto v = json::parse(*text);
  if (!v) return std::unexpected(Error::backend(fmt::format("{} decode: {}", column, v.error().to_string())));
  return std::move(*v);
}

std::string attestation_select(bool postgres) {
  return fmt::format(
      "SELECT {id}, attesting_key_id, attested_key_id, attestation_type, {weight}, {asserted}, {expires}, "
      "{envelope}, {hash}, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, {scrub_ts}, {pqc_at}, "
      "persist_row_hash, {subjects}, {rule}, cohort_scope, tier, {promoted} FROM zuzadezuz.federation_attestations",
      fmt::arg("id", postgres ? "attestation_id::text" : "attestation_id"),
      fmt::arg("weight", postgres ? "weight::float8::text" : "CAST(weight AS TEXT)"),
      fmt::arg("asserted", time_column(postgres, "asserted_at")), fmt::arg("expires", time_column(postgres, "expires_at")),
      fmt::arg("envelope", postgres ? "attestation_envelope::text" : "attestation_envelope"),
      fmt::arg("hash", hash_column(postgres)), fmt::arg("scrub_ts", time_column(postgres, "scrub_timestamp")),
      fmt::arg("pqc_at", time_column(postgres, "pqc_completed_at")),
      fmt::arg("subjects", postgres ? "subject_key_ids::text" : "subject_key_ids"),
      fmt::arg("rule", postgres ? "withdraws_admission_rule::text" : "CAST(withdraws_admission_rule AS TEXT)"),
      fmt::arg("promoted", time_column(postgres, "promoted_at")));
}

Result<Attestation> read_attestation(const TextRow& r) {
  Attestation a;
  a.attestation_id = r[0].value_or("");
  a.attesting_key_id = r[1].value_or("");
  a.attested_key_id = r[2].value_or("");
  a.attestation_type = r[3].value_or("");
  if (r[4]) a.weight = std::stod(*r[4]);
  auto asserted = read_time(r[5], "asserted_at");
  if (!asserted) return std::unexpected(asserted.error());
  a.asserted_at = *asserted;
  auto expires = read_opt_time(r[6], "expires_at");
  if (!expires) return std::unexpected(expires.error());
  a.expires_at = *expires;
  auto envelope = read_json(r[7], "attestation_envelope");
  if (!envelope) return std::unexpected(envelope.error());
  a.attestation_envelope = std::move(*envelope);
  a.original_content_hash = r[8].value_or("");
  a.scrub_signature_classical = r[9].value_or("");
  a.scrub_signature_pqc = r[10];
  a.scrub_key_id = r[11].value_or("");
  auto scrub_ts = read_time(r[12], "scrub_timestamp");
  if (!scrub_ts) return std::unexpected(scrub_ts.error());
  a.scrub_timestamp = *scrub_ts;
  auto pqc_at = read_opt_time(r[13], "pqc_completed_at");
  if (!pqc_at) return std::unexpected(pqc_at.error());
  a.pqc_completed_at = *pqc_at;
  a.persist_row_hash = r[14].value_or("");
  if (r[15]) {
    auto subjects = read_json(r[15], "subject_key_ids");
    if (!subjects) return std::unexpected(subjects.error());
    if (const auto* arr = subjects->as_array()) {
      for (const auto& s : *arr) {
        if (auto t = s.as_string()) a.subject_key_ids.emplace_back(*t);
      }
    }
  }
  if (r[16]) a.withdraws_admission_rule = static_cast<std::uint8_t>(std::stoi(*r[16]));
  a.cohort_scope = r[17].value_or("federation");
  a.tier = r[18].value_or("federation");
  auto promoted = read_opt_time(r[19], "promoted_at");
  if (!promoted) return std::unexpected(promoted.error());
  a.promoted_at = *promoted;
  return a;
}

std::string revocation_select(bool postgres) {
  return fmt::format(
      "SELECT {id}, revoked_key_id, revoking_key_id, reason, {revoked}, {effective}, {envelope}, {hash}, "
      "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, {scrub_ts}, {pqc_at}, observed_region, "
      "persist_row_hash FROM zuzadezuz.federation_revocations",
      fmt::arg("id", postgres ? "revocation_id::text" : "revocation_id"),
      fmt::arg("revoked", time_column(postgres, "revoked_at")), fmt::arg("effective", time_column(postgres, "effective_at")),
      fmt::arg("envelope", postgres ? "revocation_envelope::text" : "revocation_envelope"),
      fmt::arg("hash", hash_column(postgres)), fmt::arg("scrub_ts", time_column(postgres, "scrub_timestamp")),
      fmt::arg("pqc_at", time_column(postgres, "pqc_completed_at")));
}

Result<Revocation> read_revocation(const TextRow& r) {
  Revocation v;
  v.revocation_id = r[0].value_or("");
  v.revoked_key_id = r[1].value_or("");
  v.revoking_key_id = r[2].value_or("");
  v.reason = r[3];
  auto revoked = read_time(r[4], "revoked_at");
  if (!revoked) return std::unexpected(revoked.error());
  v.revoked_at = *revoked;
  auto effective = read_time(r[5], "effective_at");
  if (!effective) return std::unexpected(effective.error());
  v.effective_at = *effective;
  auto envelope = read_json(r[6], "revocation_envelope");
  if (!envelope) return std::unexpected(envelope.error());
  v.revocation_envelope = std::move(*envelope);
  v.original_content_hash = r[7].value_or("");
  v.scrub_signature_classical = r[8].value_or("");
  v.scrub_signature_pqc = r[9];
  v.scrub_key_id = r[10].value_or("");
  auto scrub_ts = read_time(r[11], "scrub_timestamp");
  if (!scrub_ts) return std::unexpected(scrub_ts.error());
  v.scrub_timestamp = *scrub_ts;
  auto pqc_at = read_opt_time(r[12], "pqc_completed_at");
  if (!pqc_at) return std::unexpected(pqc_at.error());
  v.pqc_completed_at = *pqc_at;
  v.observed_region = r[13].value_or("us");
  v.persist_row_hash = r[14].value_or("");
  return v;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The id condition of a statement: PostgreSQL compares the UUID column as text.
std::string id_column(const Db& db, std::string_view column) {
  return db.postgres() ? fmt::format("{}::text", column) : std::string(column);
}

Result<std::optional<Attestation>> get_attestation_on(Db& db, std::string_view id) {
  auto rows = db.query(fmt::format("{} WHERE {} = $1", attestation_select(db.postgres()),
                                   id_column(db, "attestation_id")),
                       {Param::of_text(std::string(id))});
  if (!rows) return std::unexpected(db_backend("get_attestation", rows.error()));
  if (rows->empty()) return std::optional<Attestation>{};
  auto a = read_attestation(rows->front());
  if (!a) return std::unexpected(a.error());
  return std::optional(std::move(*a));
}

Result<std::optional<Revocation>> get_revocation_on(Db& db, std::string_view id) {
  auto rows = db.query(fmt::format("{} WHERE {} = $1", revocation_select(db.postgres()), id_column(db, "revocation_id")),
                       {Param::of_text(std::string(id))});
  if (!rows) return std::unexpected(db_backend("get_revocation", rows.error()));
  if (rows->empty()) return std::optional<Revocation>{};
  auto v = read_revocation(rows->front());
  if (!v) return std::unexpected(v.error());
  return std::optional(std::move(*v));
}

std::expected<std::string, Error> new_uuid_v4() {
  auto b = dadur_crypto::random::bytes(16);
  if (!b) return std::unexpected(Error::backend("attestation_id rng: " + b.error().to_string()));
  auto& u = *b;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  const std::string hex = dadur_base::hex::encode(u);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string subjects_json(const std::vector<std::string>& subjects) {
  json::Array a;
  for (const auto& s : subjects) a.emplace_back(s);
  return json::to_text(json::Value(std::move(a)));
}

Result<std::vector<HybridPendingRow>> list_pending(const BackendDispatch& backend, std::string_view table,
                                                   std::string_view id, std::string_view envelope,
                                                   std::string_view order, std::string_view extra,
                                                   std::int64_t limit, std::optional<std::string_view> signer,
                                                   std::string_view context) {
  return with_db<std::vector<HybridPendingRow>>(backend, [&](Db& db) -> Result<std::vector<HybridPendingRow>> {
    std::vector<Param> params{Param::of_int(limit)};
    std::string filter;
    if (signer) {
      params.push_back(Param::of_text(std::string(*signer)));
      filter = " AND scrub_key_id = $2";
    }
    auto rows = db.query(fmt::format("SELECT {}, {}, scrub_signature_classical FROM zuzadezuz.{} WHERE "
                                     "pqc_completed_at IS NULL{}{} ORDER BY {} ASC LIMIT $1",
                                     id_column(db, id), db.postgres() ? fmt::format("{}::text", envelope) : envelope,
                                     table, extra, filter, order),
                         params);
    if (!rows) return std::unexpected(db_backend(context, rows.error()));
    std::vector<HybridPendingRow> out;
    for (const auto& r : *rows) {
      auto env = read_json(r[1], envelope);
      if (!env) return std::unexpected(env.error());
      out.push_back(HybridPendingRow{r[0].value_or(""), std::move(*env), r[2].value_or("")});
    }
    return out;
  });
}

// The two signed tables whose rows a post-quantum signature completes.
template <class Row>
struct SignedTable {
  std::string_view table;      // "federation_attestations"
  std::string_view id_column;  // "attestation_id"
  std::string_view operation;  // "attach_attestation_pqc_signature"
  Result<std::optional<Row>> (*get)(Db&, std::string_view);
};
constexpr SignedTable<Attestation> kAttestationTable{"federation_attestations", "attestation_id",
                                                     "attach_attestation_pqc_signature", &get_attestation_on};
constexpr SignedTable<Revocation> kRevocationTable{"federation_revocations", "revocation_id",
                                                   "attach_revocation_pqc_signature", &get_revocation_on};

// Sets scrub_signature_pqc, pqc_completed_at and the renewed row hash of one hybrid-pending row,
// only while pqc_completed_at is unset.
template <class Row>
Result<void> attach_pqc_signature(const BackendDispatch& backend, const SignedTable<Row>& t, std::string_view id,
                                  std::string_view scrub_signature_pqc) {
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    if (db.postgres() && !is_uuid(id)) {
      return std::unexpected(Error::invalid_argument(fmt::format("{} uuid: {}", t.id_column, id)));
    }
    auto current = t.get(db, id);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(Error::invalid_argument(fmt::format("{} row {} does not exist", t.table, id)));
    Row row = std::move(**current);
    if (row.scrub_signature_pqc && row.pqc_completed_at) {
      return std::unexpected(Error::conflict(fmt::format("{} row {} is already PQC-complete", t.table, id)));
    }
    const Instant now = as_stored(Instant::now(), db.postgres());
    row.scrub_signature_pqc = std::string(scrub_signature_pqc);
    row.pqc_completed_at = now;
    auto hash = federation::types::compute_persist_row_hash(row);
    if (!hash) return std::unexpected(hash.error());
    auto n = db.execute(fmt::format("UPDATE zuzadezuz.{} SET scrub_signature_pqc = $2, pqc_completed_at = $3, "
                                    "persist_row_hash = $4 WHERE {} = $1 AND pqc_completed_at IS NULL",
                                    t.table, id_column(db, t.id_column)),
                        {Param::of_text(std::string(id)), Param::of_text(std::string(scrub_signature_pqc)),
                         Param::of_time(now), Param::of_text(*hash)});
    if (!n) return std::unexpected(db_backend(t.operation, n.error()));
    if (*n == 0) return std::unexpected(Error::conflict(fmt::format("{} row {} was concurrently completed", t.table, id)));
    return {};
  });
}

// A key's federation-tier attestations by one key column, newest asserted_at first.
Result<std::vector<Attestation>> list_federation_tier(const BackendDispatch& backend, std::string_view column,
                                                      std::string_view key_id, std::string_view context) {
  return with_db<std::vector<Attestation>>(backend, [&](Db& db) -> Result<std::vector<Attestation>> {
    auto rows = db.query(fmt::format("{} WHERE {} = $1 AND tier = 'federation' ORDER BY asserted_at DESC",
                                     attestation_select(db.postgres()), column),
                         {Param::of_text(std::string(key_id))});
    if (!rows) return std::unexpected(db_backend(context, rows.error()));
    std::vector<Attestation> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      auto a = read_attestation(r);
      if (!a) return std::unexpected(a.error());
      out.push_back(std::move(*a));
    }
    return out;
  });
}

}  // namespace

Instant as_stored(const Instant& t, bool postgres) {
  if (!postgres) return t;
  return Instant{t.unix_seconds, t.nanos - t.nanos % 1000};
}

std::optional<Instant> as_stored(const std::optional<Instant>& t, bool postgres) {
  if (!t) return std::nullopt;
  return as_stored(*t, postgres);
}

// ---- attestations ----------------------------------------------------------------------------------

Result<std::optional<Attestation>> get_attestation(const BackendDispatch& backend, std::string_view attestation_id) {
  if (backend.postgres() != nullptr && !is_uuid(attestation_id)) return std::optional<Attestation>{};
  return with_db<std::optional<Attestation>>(backend, [&](Db& db) { return get_attestation_on(db, attestation_id); });
}

Result<std::vector<Attestation>> list_attestations_by(const BackendDispatch& backend, std::string_view attesting_key_id) {
  return list_federation_tier(backend, "attesting_key_id", attesting_key_id, "list_attestations_by");
}

Result<std::vector<Attestation>> list_attestations_for(const BackendDispatch& backend, std::string_view attested_key_id) {
  return list_federation_tier(backend, "attested_key_id", attested_key_id, "list_attestations_for");
}

Result<std::string> write_local_attestation(const BackendDispatch& backend, LocalAttestationInput input, bool upsert) {
  const auto* envelope = input.attestation_envelope.as_object();
  const json::Value* dimension_value = envelope ? envelope->find("dimension") : nullptr;
  std::optional<std::string_view> dimension_text = dimension_value ? dimension_value->as_string() : std::nullopt;
  if (!dimension_text) {
    return std::unexpected(Error::invalid_argument("local attestation envelope must carry a \"dimension\" string"));
  }
  const std::string dimension(*dimension_text);
  if (auto eligible = federation::admission::check_local_tier_eligibility(
          input.attestation_type, dimension, input.attesting_key_id, input.subject_key_ids, input.cohort_scope);
      !eligible) {
    return std::unexpected(std::move(eligible.error()));
  }
  if (auto scoped = federation::admission::check_cohort_scope(input.cohort_scope); !scoped) {
    return std::unexpected(std::move(scoped.error()));
  }

  auto id = new_uuid_v4();
  if (!id) return std::unexpected(id.error());
  const bool postgres = backend.postgres() != nullptr;
  const Instant now = as_stored(Instant::now(), postgres);
  Attestation row;
  row.attestation_id = *id;
  row.attesting_key_id = input.attesting_key_id;
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = std::move(input.attestation_type);
  row.weight = input.weight;
  row.asserted_at = now;
  row.expires_at = as_stored(input.expires_at, postgres);
  row.attestation_envelope = std::move(input.attestation_envelope);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = now;
  row.subject_key_ids = std::move(input.subject_key_ids);
  row.cohort_scope = std::move(input.cohort_scope);
  row.tier = "local";
  auto hash = federation::types::compute_persist_row_hash(row);
  if (!hash) return std::unexpected(hash.error());
  row.persist_row_hash = *hash;

  return with_db<std::string>(backend, [&](Db& db) -> Result<std::string> {
    auto known = db.query("SELECT identity_type FROM zuzadezuz.federation_keys WHERE key_id = $1",
                          {Param::of_text(row.attesting_key_id)});
    if (!known) return std::unexpected(db_backend("lookup attesting identity_type", known.error()));
    if (known->empty()) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("attesting_key_id {} does not exist in federation_keys", row.attesting_key_id)));
    }
    const std::string identity_type = known->front().empty() ? std::string() : known->front()[0].value_or("");
    if (auto admitted = federation::admission::DimensionAdmissionPolicy::defaults().check(row.attestation_type, dimension,
                                                                                       identity_type);
        !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    return in_transaction<std::string>(db, "local attestation", [&]() -> Result<std::string> {
      if (upsert) {
        const std::string dimension_expr = db.postgres() ? "attestation_envelope->>'dimension'"
                                                         : "json_extract(attestation_envelope, '$.dimension')";
        auto deleted = db.execute(
            fmt::format("DELETE FROM zuzadezuz.federation_attestations WHERE tier = 'local' AND attesting_key_id = $1 "
                        "AND {} = $2",
                        db.postgres() ? dimension_expr : std::string("json_extract(attestation_envelope, '$.dimension')")),
            {Param::of_text(row.attesting_key_id), Param::of_text(dimension)});
        if (!deleted) return std::unexpected(db_backend("delete local attestation", deleted.error()));
      }
      const std::string sql =
          db.postgres()
              ? "INSERT INTO zuzadezuz.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, subject_key_ids, "
                "cohort_scope, tier) VALUES ($1::text::uuid, $2, $3, $4, $5::float8::numeric, $6, $7, $8, "
                "'\\x'::bytea, '', $9, $10, $11, $12, $13, 'local')"
              : "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, subject_key_ids, "
                "cohort_scope, tier) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, X'', '', ?9, ?10, ?11, ?12, ?13, 'local')";
      auto inserted = db.execute(
          sql, {Param::of_text(row.attestation_id), Param::of_text(row.attesting_key_id),
                Param::of_text(row.attested_key_id), Param::of_text(row.attestation_type),
                row.weight ? Param::of_real(*row.weight) : Param::null_of(Param::Kind::Real),
                Param::of_time(row.asserted_at), Param::of_opt_time(row.expires_at),
                Param::of_json(json::to_text(row.attestation_envelope)),
                Param::of_text(row.scrub_key_id), Param::of_time(row.scrub_timestamp),
                Param::of_text(row.persist_row_hash), Param::of_json(subjects_json(row.subject_key_ids)),
                Param::of_text(row.cohort_scope)});
      if (!inserted) {
        if (inserted.error().foreign_key) {
          return std::unexpected(Error::invalid_argument(
              fmt::format("FK constraint violated on local attestation insert: {}", inserted.error().message)));
        }
        return std::unexpected(db_backend("insert local attestation", inserted.error()));
      }
      return row.attestation_id;
    });
  });
}

std::expected<std::vector<std::string>, federation::BatchError> write_local_attestations(
    const BackendDispatch& backend, std::vector<LocalAttestationInput> inputs, bool upsert) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = write_local_attestation(backend, std::move(input), upsert);
    if (!id) return std::unexpected(federation::BatchError{std::move(id.error()), std::move(ids)});
    ids.push_back(std::move(*id));
  }
  return ids;
}

Result<bool> promote_attestation(const BackendDispatch& backend, std::string_view attestation_id,
                                 std::string scrub_signature_classical, std::optional<std::string> scrub_signature_pqc,
                                 std::string original_content_hash, std::string scrub_key_id, Instant now,
                                 std::optional<json::Value> envelope) {
  return with_db<bool>(backend, [&](Db& db) -> Result<bool> {
    now = as_stored(now, db.postgres());
    if (db.postgres() && !is_uuid(attestation_id)) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
    }
    auto current = get_attestation_on(db, attestation_id);
    if (!current) return std::unexpected(current.error());
    if (!*current) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("federation_attestations row {} does not exist", attestation_id)));
    }
    Attestation row = std::move(**current);
    if (row.tier == "federation") return false;
    auto hash_bytes = dadur_base::hex::decode(original_content_hash);
    if (!hash_bytes) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("original_content_hash hex: {}", hash_bytes.error().to_string())));
    }
    row.original_content_hash = dadur_base::hex::encode(*hash_bytes);
    row.scrub_signature_classical = std::move(scrub_signature_classical);
    row.scrub_signature_pqc = std::move(scrub_signature_pqc);
    row.scrub_key_id = std::move(scrub_key_id);
    row.scrub_timestamp = now;
    row.promoted_at = now;
    if (row.scrub_signature_pqc) row.pqc_completed_at = now;
    row.tier = "federation";
    if (envelope) row.attestation_envelope = std::move(*envelope);
    auto hash = federation::types::compute_persist_row_hash(row);
    if (!hash) return std::unexpected(hash.error());
    row.persist_row_hash = *hash;
    std::vector<Param> params{Param::of_text(std::string(attestation_id)), Param::of_blob(*hash_bytes),
                              Param::of_text(row.scrub_signature_classical), Param::of_opt_text(row.scrub_signature_pqc),
                              Param::of_text(row.scrub_key_id), Param::of_time(now), Param::of_opt_time(row.pqc_completed_at),
                              Param::of_text(row.persist_row_hash), Param::of_json(json::to_text(row.attestation_envelope))};
    auto n = db.execute(
        fmt::format("UPDATE zuzadezuz.federation_attestations SET original_content_hash = $2, "
                    "scrub_signature_classical = $3, scrub_signature_pqc = $4, scrub_key_id = $5, scrub_timestamp = $6, "
                    "promoted_at = $6, pqc_completed_at = $7, persist_row_hash = $8, attestation_envelope = $9, "
                    "tier = 'federation' WHERE {} = $1 AND tier = 'local'",
                    id_column(db, "attestation_id")),
        std::move(params));
    if (!n) {
      if (n.error().foreign_key) {
        return std::unexpected(Error::invalid_argument(fmt::format("promote_attestation: {}", n.error().message)));
      }
      return std::unexpected(db_backend("promote_attestation", n.error()));
    }
    if (*n == 0) {
      return std::unexpected(
          Error::conflict(fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)));
    }
    return true;
  });
}

Result<void> attach_attestation_pqc_signature(const BackendDispatch& backend, std::string_view attestation_id,
                                              std::string_view scrub_signature_pqc) {
  return attach_pqc_signature(backend, kAttestationTable, attestation_id, scrub_signature_pqc);
}

Result<std::vector<HybridPendingRow>> list_hybrid_pending_attestations(const BackendDispatch& backend,
                                                                       std::int64_t limit,
                                                                       std::optional<std::string_view> signer_key_id) {
  return list_pending(backend, "federation_attestations", "attestation_id", "attestation_envelope", "asserted_at",
                      " AND tier = 'federation'", limit, signer_key_id, "list_hybrid_pending_attestations");
}

// ---- revocations -----------------------------------------------------------------------------------

Result<void> put_revocation(const BackendDispatch& backend, Revocation revocation) {
  if (revocation.observed_region != "us" && revocation.observed_region != "eu" &&
      revocation.observed_region != "apac") {
    return std::unexpected(Error(Error::RegionRejected{revocation.observed_region}));
  }
  return with_db<void>(backend, [&](Db& db) -> Result<void> {
    auto newest = db.query(fmt::format("SELECT {} FROM zuzadezuz.federation_revocations WHERE revoked_key_id = $1",
                                       time_column(db.postgres(), "scrub_timestamp")),
                           {Param::of_text(revocation.revoked_key_id)});
    if (!newest) return std::unexpected(db_backend("read newest revocation", newest.error()));
    std::optional<Instant> latest;
    for (const auto& r : *newest) {
      Instant t = Instant::now();
      if (r[0]) {
        if (auto parsed = sq::parse_rfc3339(*r[0])) t = *parsed;
      }
      if (!latest || t > *latest) latest = t;
    }
    if (latest && !(revocation.scrub_timestamp > *latest)) {
      return std::unexpected(Error(Error::RevocationRollback{revocation.revoked_key_id, *latest, revocation.scrub_timestamp}));
    }
    auto content = dadur_base::hex::decode(revocation.original_content_hash);
    if (!content) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("original_content_hash hex decode: {}", content.error().to_string())));
    }
    // The row hash covers the record as it is stored and read back: the digest in lowercase hex,
    // the times at the back end's precision.
    revocation.original_content_hash = dadur_base::hex::encode(*content);
    revocation.revoked_at = as_stored(revocation.revoked_at, db.postgres());
    revocation.effective_at = as_stored(revocation.effective_at, db.postgres());
    revocation.scrub_timestamp = as_stored(revocation.scrub_timestamp, db.postgres());
    revocation.pqc_completed_at = as_stored(revocation.pqc_completed_at, db.postgres());
    revocation.persist_row_hash.clear();
    auto hash = federation::types::compute_persist_row_hash(revocation);
    if (!hash) return std::unexpected(hash.error());
    revocation.persist_row_hash = *hash;
    if (db.postgres() && !is_uuid(revocation.revocation_id)) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("revocation_id is not a valid UUID: {}", revocation.revocation_id)));
    }
    auto n = db.execute(
        fmt::format("INSERT INTO zuzadezuz.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
                    "reason, revoked_at, effective_at, revocation_envelope, original_content_hash, "
                    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
                    "observed_region, persist_row_hash) VALUES ({}, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                    "$13, $14, $15)",
                    db.postgres() ? "$1::text::uuid" : "$1"),
        {Param::of_text(revocation.revocation_id), Param::of_text(revocation.revoked_key_id),
         Param::of_text(revocation.revoking_key_id), Param::of_opt_text(revocation.reason),
         Param::of_time(revocation.revoked_at), Param::of_time(revocation.effective_at),
         Param::of_json(json::to_text(revocation.revocation_envelope)), Param::of_blob(*content),
         Param::of_text(revocation.scrub_signature_classical), Param::of_opt_text(revocation.scrub_signature_pqc),
         Param::of_text(revocation.scrub_key_id), Param::of_time(revocation.scrub_timestamp),
         Param::of_opt_time(revocation.pqc_completed_at), Param::of_text(revocation.observed_region),
         Param::of_text(revocation.persist_row_hash)});
    if (!n) {
      if (n.error().foreign_key) {
        return std::unexpected(Error::invalid_argument(
            fmt::format("FK constraint violated on revocation insert: {}", n.error().message)));
      }
      return std::unexpected(db_backend("insert revocation", n.error()));
    }
    return {};
  });
}

Result<std::vector<Revocation>> revocations_for(const BackendDispatch& backend, std::string_view revoked_key_id) {
  return with_db<std::vector<Revocation>>(backend, [&](Db& db) -> Result<std::vector<Revocation>> {
    auto rows = db.query(fmt::format("{} WHERE revoked_key_id = $1 ORDER BY effective_at DESC",
                                     revocation_select(db.postgres())),
                         {Param::of_text(std::string(revoked_key_id))});
    if (!rows) return std::unexpected(db_backend("revocations_for", rows.error()));
    std::vector<Revocation> out;
    for (const auto& r : *rows) {
      auto v = read_revocation(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  });
}

Result<std::optional<Revocation>> get_revocation(const BackendDispatch& backend, std::string_view revocation_id) {
  if (backend.postgres() != nullptr && !is_uuid(revocation_id)) return std::optional<Revocation>{};
  return with_db<std::optional<Revocation>>(backend, [&](Db& db) { return get_revocation_on(db, revocation_id); });
}

Result<void> attach_revocation_pqc_signature(const BackendDispatch& backend, std::string_view revocation_id,
                                             std::string_view scrub_signature_pqc) {
  return attach_pqc_signature(backend, kRevocationTable, revocation_id, scrub_signature_pqc);
}

Result<std::vector<HybridPendingRow>> list_hybrid_pending_revocations(const BackendDispatch& backend,
                                                                      std::int64_t limit,
                                                                      std::optional<std::string_view> signer_key_id) {
  return list_pending(backend, "federation_revocations", "revocation_id", "revocation_envelope", "revoked_at", "",
                      limit, signer_key_id, "list_hybrid_pending_revocations");
}

}  // namespace dadur_persist::engine::directory_rows
