// A blocking PostgreSQL client over libpq: one connection, statements with bound parameters,
// results read in binary form. Every call blocks its thread: run it on the blocking pool.
//
//   auto rows = DADUR_TRY(client.query("SELECT key_id FROM zuzadezuz.federation_keys WHERE key_id = $1",
//                                      {{Param::text(key_id)}}));
//   for (int i = 0; i < rows.size(); ++i) { auto id = safe_get_with<std::string>(rows.row(i), "key_id", ...); }
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/bytes.hpp"
#include "base/src/rfc3339.hpp"

struct pg_conn;
struct pg_result;

namespace dadur_persist::store::postgres {

// A failure of the client: its display text and, when the server reported one, the SQLSTATE.
struct PgError {
  std::string message;
  std::optional<std::string> sqlstate;

  const std::string& to_string() const { return message; }
};

// Type OIDs the store reads and binds.
namespace oid {
inline constexpr unsigned BOOL = 16, BYTEA = 17, NAME = 19, INT8 = 20, INT2 = 21, INT4 = 23, TEXT = 25, JSON = 114,
                          FLOAT4 = 700, FLOAT8 = 701, UNKNOWN = 705, NAME_ARRAY = 1003, INT2_ARRAY = 1005,
                          INT4_ARRAY = 1007, BPCHAR_ARRAY = 1014, TEXT_ARRAY = 1009, VARCHAR_ARRAY = 1015,
                          INT8_ARRAY = 1016, BPCHAR = 1042, VARCHAR = 1043, TIMESTAMP = 1114, TIMESTAMPTZ = 1184,
                          UUID = 2950, JSONB = 3802, JSONB_ARRAY = 3807;
// The first OID the server hands out to user-defined objects (extension types included).
inline constexpr unsigned FIRST_NORMAL_OBJECT_ID = 16384;
}  // namespace oid

// One bound parameter: its type OID (0 lets the server infer it), its value in text or binary
// form, or NULL.
struct Param {
  unsigned type = 0;
  std::optional<std::string> value;
  bool binary = false;

  static Param null(unsigned type = 0) { return Param{type, std::nullopt, false}; }
  static Param text(std::string_view v) { return Param{oid::TEXT, std::string(v), false}; }
  static Param int8(std::int64_t v) { return Param{oid::INT8, std::to_string(v), false}; }
  static Param int4(std::int32_t v) { return Param{oid::INT4, std::to_string(v), false}; }
  static Param int2(std::int16_t v) { return Param{oid::INT2, std::to_string(v), false}; }
  static Param boolean(bool v) { return Param{oid::BOOL, v ? "t" : "f", false}; }
  static Param float8(double v);  // exact (binary form)
  static Param timestamptz(const dadur_base::rfc3339::Instant& v);
  static Param jsonb(std::string_view json_text) { return Param{oid::JSONB, std::string(json_text), false}; }
  static Param bytea(dadur_base::ByteView v) {
    return Param{oid::BYTEA, std::string(dadur_base::as_chars(v)), true};
  }
  // One-dimensional arrays (binary form): text[] and jsonb[] (each element a JSON text).
  static Param text_array(std::span<const std::string> items);
  static Param jsonb_array(std::span<const std::string> json_texts);
  static Param opt_text(const std::optional<std::string>& v) {
    return v ? text(*v) : null(oid::TEXT);
  }
};

class Rows;

// One row of a result. Columns are read with `safe_get_with` (persist/store/postgres/row_ext.hpp).
class Row {
 public:
  Row(const Rows& result, int index) : result_(&result), index_(index) {}
  const Rows& result() const { return *result_; }
  int index() const { return index_; }

 private:
  const Rows* result_;
  int index_;
};

// The rows of one statement, in binary form.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;  // number of rows
  bool empty() const { return size() == 0; }
  Row row(int i) const { return Row(*this, i); }
  std::uint64_t affected_rows() const;  // for INSERT/UPDATE/DELETE

  int column_count() const;
  std::string_view column_name(int column) const;
  unsigned column_type(int column) const;
  // The type's name for types outside the built-in set (extension types), else empty.
  std::string_view column_type_name(int column) const;
  bool is_null(int row, int column) const;
  std::string_view value(int row, int column) const;  // raw bytes (binary form)

 private:
  friend class Client;
  explicit Rows(pg_result* res) : res_(res) {}
  pg_result* res_ = nullptr;
  std::vector<std::string> type_names_;
};

class Client {
 public:
  // Connects with libpq keyword/value settings (the pool) or a connection string (the whole
  // DSN: URL or key=value form).
  static std::expected<Client, PgError> connect(const std::vector<std::pair<std::string, std::string>>& settings);
  static std::expected<Client, PgError> connect(std::string_view conninfo);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Runs a text of one or more statements (simple query protocol); rows are discarded.
  std::expected<void, PgError> batch_execute(std::string_view sql);
  // Runs one statement with bound parameters; the rows come back in binary form.
  std::expected<Rows, PgError> query(std::string_view sql, std::span<const Param> params = {});
  std::expected<Rows, PgError> query(std::string_view sql, std::initializer_list<Param> params) {
    return query(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Runs one statement and returns the number of rows it affected.
  std::expected<std::uint64_t, PgError> execute(std::string_view sql, std::span<const Param> params = {});
  std::expected<std::uint64_t, PgError> execute(std::string_view sql, std::initializer_list<Param> params) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }

  // The same as query/execute for a statement this connection runs often: it is parsed once per
  // connection (per text and parameter types) as a named prepared statement and afterwards only
  // bound and executed. Whether its plan is made for the values at hand or once for all values
  // is the server's plan_cache_mode. Errors are those of the statement itself. A statement the
  // session lost (DISCARD ALL, DEALLOCATE) is prepared again: at once outside a transaction
  // block, else at its next use (inside a transaction the failure is reported).
  std::expected<Rows, PgError> query_prepared(std::string_view sql, std::span<const Param> params);
  std::expected<Rows, PgError> query_prepared(std::string_view sql, std::initializer_list<Param> params) {
    return query_prepared(sql, std::span<const Param>(params.begin(), params.size()));
  }
  std::expected<std::uint64_t, PgError> execute_prepared(std::string_view sql, std::span<const Param> params);
  // How many statements this connection has prepared.
  std::size_t prepared_count() const { return prepared_.size(); }

  // Whether the connection is known to be closed. Reads what the server may have sent while the
  // connection sat idle (a termination notice, end of stream) without sending anything.
  bool is_closed();
  // True when the session is idle: not inside a transaction block.
  bool transaction_idle() const;
  // The server process serving this connection.
  int backend_pid() const;
  // The last error of the connection itself (connection loss and the like).
  std::string error_message() const;

  pg_conn* handle() const { return conn_; }

 private:
  explicit Client(pg_conn* conn);
  std::expected<void, PgError> resolve_type_names(Rows& result);
  std::expected<Rows, PgError> finish(pg_result* res);
  std::expected<Rows, PgError> run_prepared(const std::string& name, std::span<const Param> params);

  pg_conn* conn_ = nullptr;
  std::map<unsigned, std::string> type_names_;
  // Prepared statements by text and parameter types, with their names ("dadur_s1", ...).
  std::map<std::string, std::string, std::less<>> prepared_;
  std::uint64_t prepared_serial_ = 0;
  // Set when the server announced the end of the session (a FATAL message while idle).
  std::unique_ptr<std::atomic<bool>> server_ended_;
};

}  // namespace dadur_persist::store::postgres
