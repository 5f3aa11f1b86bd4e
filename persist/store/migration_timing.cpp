#include "persist/store/migration_timing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/src/utf8.hpp"
#include "persist/store/embedded_migrations.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace dadur_persist::store {

MigrationTiming MigrationTiming::from_report(const char* backend, std::chrono::nanoseconds total_wall,
                                             const migration::Report& report) {
  return MigrationTiming{backend, total_wall, report.applied.size(), report.applied_versions()};
}

std::expected<MigrationTiming, migration::ToolError> MigrationTiming::from_run(const char* backend,
                                                                               sqlite::Connection& connection) {
  const auto start = std::chrono::steady_clock::now();
  auto runner = sqlite::embedded::migrations::runner();
  sqlite::ConnectionMigrator migrator(connection);
  auto report = runner.run(migrator);
  if (!report) return std::unexpected(std::move(report.error()));
  return from_report(backend, std::chrono::steady_clock::now() - start, *report);
}

namespace migration_timing {

namespace {

std::mutex& append_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string file_name_for(std::string_view value, std::int64_t pid) {
  const std::string pid_text = std::to_string(pid);
  constexpr std::string_view token = "{pid}";
  if (value.find(token) == std::string_view::npos) return fmt::format("{}.{}", value, pid_text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = value.find(token, pos);
    if (hit == std::string_view::npos) break;
    out.append(value.substr(pos, hit - pos));
    out.append(pid_text);
    pos = hit + token.size();
  }
  out.append(value.substr(pos));
  return out;
}

std::string format_line(const MigrationTiming& timing, std::int64_t unix_ms) {
  const auto total_us = std::chrono::duration_cast<std::chrono::microseconds>(timing.total_wall).count();
  return fmt::format(
      "{{\"unix_ms\":{},\"backend\":\"{}\",\"total_wall_us\":{},\"applied_count\":{},\"applied_versions\":\"{}\"}}\n",
      unix_ms, timing.backend, total_us, timing.applied_count, timing.applied_versions);
}

void append(const MigrationTiming& timing) {
  const char* value = std::getenv(ENV_VAR);
  if (value == nullptr || !dadur_base::utf8::is_valid(value)) return;
  const std::string path = file_name_for(value, static_cast<std::int64_t>(::getpid()));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t unix_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const std::string line = format_line(timing, unix_ms);

  std::lock_guard lock(append_mutex());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace migration_timing

}  // namespace dadur_persist::store
