#include "persist/maintenance/service.hpp"

#include <chrono>

namespace dadur_persist::maintenance::service {

std::expected<MaintenanceReport, Error> MaintenanceService::maintain() const {
  MaintenanceReport report;
  report.started_at = dadur_base::rfc3339::Instant::now();
  const auto started = std::chrono::steady_clock::now();
  auto vacuum = vacuum_substrate();
  if (!vacuum) return std::unexpected(std::move(vacuum.error()));
  auto archive = archive_expired(ArchiveWindow::substrate_default());
  if (!archive) return std::unexpected(std::move(archive.error()));
  report.vacuum = std::move(*vacuum);
  report.archive = std::move(*archive);
  report.elapsed_ms = types::elapsed_ms(std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace dadur_persist::maintenance::service
