#include "persist/store/migration_runner.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/src/rfc3339.hpp"
#include "persist/migrations/embedded.hpp"
#include "persist/store/siphash.hpp"

namespace dadur_persist::store::migration {

namespace {

ToolError driver_failure(std::string_view what, DriverError cause) {
  std::string text = fmt::format("`{}`, `{}`", what, cause.text);
  return ToolError{ToolError::Kind::Driver, std::move(text), std::move(cause)};
}

std::string display_of(std::int32_t version, std::string_view name) { return fmt::format("V{}__{}", version, name); }

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

std::string Migration::display() const { return display_of(version, name); }

std::uint64_t Migration::checksum() const { return migration::checksum(name, version, sql); }

std::uint64_t checksum(std::string_view name, std::int32_t version, std::string_view sql) {
  std::string buffer;
  buffer.reserve(name.size() + sql.size() + 6);
  buffer.append(name);
  buffer.push_back('\xff');
  const auto v = static_cast<std::uint32_t>(version);
  for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  buffer.append(sql);
  buffer.push_back('\xff');
  return siphash13(0, 0, dadur_base::as_bytes(buffer));
}

std::optional<std::string> extract_sqlstate(const ToolError& error) {
  if (error.cause) return error.cause->sqlstate;
  return std::nullopt;
}

std::string Report::applied_versions() const {
  std::string out;
  for (const auto& m : applied) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(m.version);
  }
  return out;
}

std::optional<Migration> parse_migration_name(std::string_view file_name) {
  if (file_name.size() < 4 || file_name[0] != 'V') return std::nullopt;
  const auto sep = file_name.find("__");
  if (sep == std::string_view::npos || sep < 2) return std::nullopt;
  std::string_view digits = file_name.substr(1, sep - 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int32_t version = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  std::string_view name = file_name.substr(sep + 2);
  if (!is_identifier(name)) return std::nullopt;
  return Migration{version, std::string(name), {}};
}

Runner Runner::from_files(std::span<const migrations::EmbeddedFile> files) {
  std::vector<Migration> list;
  std::optional<ToolError> error;
  for (const auto& f : files) {
    auto m = parse_migration_name(f.file_name);
    if (!m) {
      if (!error) {
        error = ToolError{ToolError::Kind::BadName,
                          fmt::format("migration file name {} is not of the form V<version>__<name>", f.file_name),
                          std::nullopt};
      }
      continue;
    }
    m->sql = f.sql;
    list.push_back(std::move(*m));
  }
  Runner runner(std::move(list));
  if (error && !runner.setup_error_) runner.setup_error_ = std::move(error);
  return runner;
}

Runner::Runner(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {
  std::stable_sort(migrations_.begin(), migrations_.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < migrations_.size(); ++i) {
    if (migrations_[i].version == migrations_[i - 1].version) {
      setup_error_ = ToolError{
          ToolError::Kind::Repeated,
          fmt::format("migration {} is repeated, migration versions must be unique", migrations_[i].display()),
          std::nullopt};
      break;
    }
  }
}

Runner& Runner::set_migration_table_name(std::string name) {
  if (!is_identifier(name) && !setup_error_) {
    setup_error_ = ToolError{ToolError::Kind::BadName, fmt::format("invalid migration table name {}", name),
                             std::nullopt};
  }
  table_ = std::move(name);
  return *this;
}

Runner& Runner::set_target(std::int32_t version) {
  target_ = version;
  return *this;
}

std::expected<Report, ToolError> Runner::run(MigrationConnection& conn) const {
  if (setup_error_) return std::unexpected(*setup_error_);

  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {}(version INT4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
      "checksum VARCHAR(255));",
      table_);
  if (auto r = conn.execute_batch(create); !r) {
    return std::unexpected(driver_failure("error asserting migrations table", std::move(r.error())));
  }

  auto history = conn.read_history(table_);
  if (!history) return std::unexpected(driver_failure("error getting applied migrations", std::move(history.error())));

  std::map<std::int32_t, const Migration*> by_version;
  for (const auto& m : migrations_) by_version.emplace(m.version, &m);

  std::optional<std::int32_t> current;
  std::map<std::int32_t, bool> applied_versions;
  for (const auto& row : *history) {
    auto it = by_version.find(row.version);
    if (it == by_version.end()) {
      return std::unexpected(ToolError{
          ToolError::Kind::Missing,
          fmt::format("migration {} is missing from the filesystem", display_of(row.version, row.name)),
          std::nullopt});
    }
    const Migration& embedded = *it->second;
    if (embedded.name != row.name || std::to_string(embedded.checksum()) != row.checksum) {
      return std::unexpected(ToolError{ToolError::Kind::Divergent,
                                       fmt::format("applied migration {} is different than filesystem one {}",
                                                   display_of(row.version, row.name), embedded.display()),
                                       std::nullopt});
    }
    applied_versions[row.version] = true;
    current = current ? std::max(*current, row.version) : row.version;
  }

  std::vector<const Migration*> pending;
  for (const auto& m : migrations_) {
    if (applied_versions.contains(m.version)) continue;
    if (current && m.version <= *current) {
      return std::unexpected(ToolError{ToolError::Kind::Missing,
                                       fmt::format("migration {} is missing from the filesystem", m.display()),
                                       std::nullopt});
    }
    if (target_ && m.version > *target_) continue;
    pending.push_back(&m);
  }

  Report report;
  for (const Migration* m : pending) {
    const std::string what = fmt::format("error applying migration {}", m->display());
    auto step = [&]() -> std::expected<void, DriverError> {
      if (auto r = conn.begin(); !r) return r;
      if (auto r = conn.execute_batch(m->sql); !r) return r;
      AppliedRow row{m->version, m->name,
                     dadur_base::rfc3339::format(dadur_base::rfc3339::Instant::now(),
                                                 dadur_base::rfc3339::Fraction::Auto, dadur_base::rfc3339::Zone::Z),
                     std::to_string(m->checksum())};
      if (auto r = conn.insert_history(table_, row); !r) return r;
      return conn.commit();
    };
    if (auto r = step(); !r) {
      conn.rollback();
      return std::unexpected(driver_failure(what, std::move(r.error())));
    }
    report.applied.push_back(*m);
  }
  return report;
}

}  // namespace dadur_persist::store::migration
