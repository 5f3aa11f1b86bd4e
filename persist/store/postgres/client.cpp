#include "persist/store/postgres/client.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <bit>
#include <cctype>

#include "base/src/log.hpp"

namespace dadur_persist::store::postgres {

namespace {

// libpq's messages end in a line feed and may span lines ("...failed: Connection refused\n\tIs
// the server running..."): fold them into one line.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Server notices (a migration's RAISE NOTICE, "there is no transaction in progress") go to the
// log at debug level instead of the process's standard error. A FATAL message that arrives
// while the connection is idle is the server ending the session: the connection is marked as
// closed, whether or not the end of the stream has arrived yet.
void receive_notice(void* ended, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    static_cast<std::atomic<bool>*>(ended)->store(true);
  }
  dadur_base::log::debug("dadur_persist::store::postgres", "server notice",
                         {{"notice", one_line(PQresultErrorMessage(res))}});
}

PgError connection_error(const PGconn* conn) {
  return PgError{one_line(conn != nullptr ? PQerrorMessage(conn) : "out of memory"), std::nullopt};
}

// The error of a failed statement: "SEVERITY: primary message", with the server's SQLSTATE. The
// server's DETAIL is left out: it may quote row values.
PgError result_error(const PGconn* conn, const PGresult* res) {
  if (res == nullptr) return connection_error(conn);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  PgError e;
  if (primary != nullptr) {
    e.message = severity != nullptr ? std::string(severity) + ": " + primary : std::string(primary);
  } else {
    const char* msg = PQresultErrorMessage(res);
    e.message = one_line(msg != nullptr && *msg != '\0' ? msg : PQerrorMessage(conn));
  }
  if (sqlstate != nullptr) e.sqlstate = sqlstate;
  return e;
}

bool succeeded(const PGresult* res) {
  if (res == nullptr) return false;
  const auto status = PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

}  // namespace

Param Param::float8(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  return Param{oid::FLOAT8, std::move(bytes), true};
}

namespace {

void append_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The binary form of a one-dimensional array without NULL elements; `prefix` goes before each
// element's bytes (jsonb's version byte).
std::string binary_array(unsigned element_type, std::span<const std::string> items, std::string_view prefix) {
  std::string out;
  append_be32(out, 1);  // dimensions
  append_be32(out, 0);  // no NULL elements
  append_be32(out, element_type);
  append_be32(out, static_cast<std::uint32_t>(items.size()));
  append_be32(out, 1);  // lower bound
  for (const auto& item : items) {
    append_be32(out, static_cast<std::uint32_t>(prefix.size() + item.size()));
    out.append(prefix);
    out.append(item);
  }
  return out;
}

// The arrays libpq takes for a statement's parameters: types, values (NULL as a null pointer),
// lengths and formats (1 = binary).
struct ParamArrays {
  std::vector<unsigned> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit ParamArrays(std::span<const Param> params) {
    types.reserve(params.size());
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const auto& p : params) {
      types.push_back(p.type);
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
    }
  }
};

}  // namespace

Param Param::text_array(std::span<const std::string> items) {
  return Param{oid::TEXT_ARRAY, binary_array(oid::TEXT, items, {}), true};
}

Param Param::jsonb_array(std::span<const std::string> json_texts) {
  return Param{oid::JSONB_ARRAY, binary_array(oid::JSONB, json_texts, std::string_view("\x01", 1)), true};
}

Param Param::timestamptz(const dadur_base::rfc3339::Instant& v) {
  return Param{oid::TIMESTAMPTZ,
               dadur_base::rfc3339::format(v, dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::Z),
               false};
}

// ---- Rows ------------------------------------------------------------------------------

Rows::Rows(Rows&& other) noexcept : res_(other.res_), type_names_(std::move(other.type_names_)) {
  other.res_ = nullptr;
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (res_ != nullptr) PQclear(res_);
    res_ = other.res_;
    type_names_ = std::move(other.type_names_);
    other.res_ = nullptr;
  }
  return *this;
}

Rows::~Rows() {
  if (res_ != nullptr) PQclear(res_);
}

int Rows::size() const { return res_ == nullptr ? 0 : PQntuples(res_); }

std::uint64_t Rows::affected_rows() const {
  if (res_ == nullptr) return 0;
  const char* n = PQcmdTuples(res_);
  return (n == nullptr || *n == '\0') ? 0 : std::stoull(n);
}

int Rows::column_count() const { return res_ == nullptr ? 0 : PQnfields(res_); }

std::string_view Rows::column_name(int column) const {
  const char* name = PQfname(res_, column);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

unsigned Rows::column_type(int column) const { return PQftype(res_, column); }

std::string_view Rows::column_type_name(int column) const {
  if (column < 0 || static_cast<std::size_t>(column) >= type_names_.size()) return {};
  return type_names_[static_cast<std::size_t>(column)];
}

bool Rows::is_null(int row, int column) const { return PQgetisnull(res_, row, column) != 0; }

std::string_view Rows::value(int row, int column) const {
  return std::string_view(PQgetvalue(res_, row, column), static_cast<std::size_t>(PQgetlength(res_, row, column)));
}

// ---- Client ------------------------------------------------------------------------------

std::expected<Client, PgError> Client::connect(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [k, v] : settings) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 0);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    PgError e = connection_error(conn);
    PQfinish(conn);
    return std::unexpected(std::move(e));
  }
  return Client(conn);
}

std::expected<Client, PgError> Client::connect(std::string_view conninfo) {
  const std::string text(conninfo);
  PGconn* conn = PQconnectdb(text.c_str());
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    PgError e = connection_error(conn);
    PQfinish(conn);
    return std::unexpected(std::move(e));
  }
  return Client(conn);
}

Client::Client(pg_conn* conn) : conn_(conn), server_ended_(std::make_unique<std::atomic<bool>>(false)) {
  PQsetNoticeReceiver(conn_, receive_notice, server_ended_.get());
}

Client::Client(Client&& other) noexcept
    : conn_(other.conn_),
      type_names_(std::move(other.type_names_)),
      prepared_(std::move(other.prepared_)),
      prepared_serial_(other.prepared_serial_),
      server_ended_(std::move(other.server_ended_)) {
  other.conn_ = nullptr;
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = other.conn_;
    type_names_ = std::move(other.type_names_);
    prepared_ = std::move(other.prepared_);
    prepared_serial_ = other.prepared_serial_;
    server_ended_ = std::move(other.server_ended_);
    other.conn_ = nullptr;
  }
  return *this;
}

Client::~Client() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::expected<void, PgError> Client::batch_execute(std::string_view sql) {
  const std::string text(sql);
  // PQexec returns the last statement's result; an error stops the batch at its statement.
  PGresult* res = PQexec(conn_, text.c_str());
  if (!succeeded(res)) {
    PgError e = result_error(conn_, res);
    PQclear(res);
    return std::unexpected(std::move(e));
  }
  PQclear(res);
  return {};
}

std::expected<Rows, PgError> Client::query(std::string_view sql, std::span<const Param> params) {
  const std::string text(sql);
  const ParamArrays a(params);
  PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), a.types.data(), a.values.data(),
                               a.lengths.data(), a.formats.data(), /*resultFormat=*/1);
  return finish(res);
}

std::expected<Rows, PgError> Client::finish(pg_result* res) {
  if (!succeeded(res)) {
    PgError e = result_error(conn_, res);
    PQclear(res);
    return std::unexpected(std::move(e));
  }
  Rows result(res);
  if (auto r = resolve_type_names(result); !r) return std::unexpected(std::move(r.error()));
  return result;
}

std::expected<Rows, PgError> Client::run_prepared(const std::string& name, std::span<const Param> params) {
  const ParamArrays a(params);
  return finish(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), a.values.data(),
                               a.lengths.data(), a.formats.data(), /*resultFormat=*/1));
}

std::expected<Rows, PgError> Client::query_prepared(std::string_view sql, std::span<const Param> params) {
  // The key: the parameter types, then the text (a text run with other types is another statement).
  std::string key;
  key.reserve(params.size() * 11 + sql.size() + 1);
  for (const auto& p : params) key.append(std::to_string(p.type)).push_back(',');
  key.push_back('\n');
  key.append(sql);
  for (int attempt = 0;; ++attempt) {
    auto found = prepared_.find(key);
    if (found == prepared_.end()) {
      const ParamArrays a(params);
      std::string name = "dadur_s" + std::to_string(++prepared_serial_);
      const std::string text(sql);
      auto prepared =
          finish(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), a.types.data()));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      found = prepared_.emplace(key, std::move(name)).first;
    }
    auto result = run_prepared(found->second, params);
    // 26000: the session no longer knows the statement; the next use prepares it again. Outside
    // a transaction block that happens at once; inside one the failure has ended the
    // transaction, so it is reported.
    if (!result && result.error().sqlstate == "26000") {
      prepared_.erase(found);
      if (attempt == 0 && transaction_idle()) continue;
    }
    return result;
  }
}

std::expected<std::uint64_t, PgError> Client::execute_prepared(std::string_view sql, std::span<const Param> params) {
  auto result = query_prepared(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->affected_rows();
}

std::expected<std::uint64_t, PgError> Client::execute(std::string_view sql, std::span<const Param> params) {
  auto result = query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->affected_rows();
}

std::expected<void, PgError> Client::resolve_type_names(Rows& result) {
  const int n = result.column_count();
  bool any = false;
  for (int i = 0; i < n; ++i) any = any || result.column_type(i) >= oid::FIRST_NORMAL_OBJECT_ID;
  if (!any) return {};
  result.type_names_.assign(static_cast<std::size_t>(n), std::string());
  for (int i = 0; i < n; ++i) {
    const unsigned type = result.column_type(i);
    if (type < oid::FIRST_NORMAL_OBJECT_ID) continue;
    auto cached = type_names_.find(type);
    if (cached == type_names_.end()) {
      auto rows = query("SELECT typname FROM pg_catalog.pg_type WHERE oid = $1::oid",
                        {Param{0, std::to_string(type), false}});
      if (!rows) return std::unexpected(std::move(rows.error()));
      std::string name = rows->empty() ? std::string() : std::string(rows->value(0, 0));
      cached = type_names_.emplace(type, std::move(name)).first;
    }
    result.type_names_[static_cast<std::size_t>(i)] = cached->second;
  }
  return {};
}

bool Client::is_closed() {
  if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) return true;
  // A server that ended the session sent a last message and then end of stream: read whatever
  // is pending, without waiting, until the socket has nothing more.
  for (int reads = 0; reads < 16; ++reads) {
    pollfd pending{PQsocket(conn_), POLLIN, 0};
    if (::poll(&pending, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) return true;
    (void)PQisBusy(conn_);
    if (PQstatus(conn_) == CONNECTION_BAD || server_ended_->load()) return true;
  }
  return server_ended_->load();
}

bool Client::transaction_idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

int Client::backend_pid() const { return PQbackendPID(conn_); }

std::string Client::error_message() const { return one_line(PQerrorMessage(conn_)); }

}  // namespace dadur_persist::store::postgres
