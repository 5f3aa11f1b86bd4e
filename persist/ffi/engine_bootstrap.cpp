// Construction of the process's engine: the singleton rule, the back-end bootstrap, the keyring
// signer (under the host-wide bootstrap lock), the local signer, the cache mode and the
// background tasks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pybind11/stl.h>
#include <pybind11/stl.h>

#include "base/src/debug_quote.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "dadur-keyring/src/platform/factory.hpp"
#include "dadur-keyring/src/types.hpp"
#include "persist/federation/replication/cache_mode.hpp"
#include "persist/federation/replication/disk_pressure.hpp"
#include "persist/ffi/engine_cell.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/ffi/py_scrubber.hpp"
#include "persist/scrub/scrub.hpp"
#include "persist/signing/signing.hpp"
#include "persist/store/postgres.hpp"
#include "persist/store/sqlite.hpp"
#include "persist/vuv/caches.hpp"

namespace py = pybind11;

namespace dadur_persist::ffi {

namespace replication = federation::replication;
namespace dp = federation::replication::disk_pressure;

namespace {

[[noreturn]] void raise(PyObject* type, std::string message) { PyException{type, std::move(message)}.raise(); }

// Set means present with a valid UTF-8 value (empty included).
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && dadur_base::utf8::is_valid(v);
}

std::string config_key(const std::string& dsn, const std::string& signing_key_id,
                       const std::optional<std::string>& local_key_id,
                       const std::optional<std::string>& local_pqc_key_id) {
  std::string key = "dsn=" + dsn;
  key += '\0';
  key += "sk=" + signing_key_id;
  key += '\0';
  key += "lk=" + local_key_id.value_or("");
  key += '\0';
  key += "lpk=" + local_pqc_key_id.value_or("");
  return key;
}

// The DSN with the password of its user-information part replaced by "***".
std::string mask_password(std::string_view dsn) {
  const auto scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return std::string(dsn);
  const std::size_t start = scheme + 3;
  std::size_t end = dsn.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = dsn.size();
  const std::string_view authority = dsn.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, start + colon + 1));
  out += "***";
  out += dsn.substr(start + at);
  return out;
}

// ---- back-end bootstrap ----

struct BootstrapFailure {
  std::string message;
};

std::expected<engine::BackendDispatch, BootstrapFailure> bootstrap_postgres(const std::string& dsn) {
  auto backend = store::PostgresBackend::connect(dsn);
  if (!backend) return std::unexpected(BootstrapFailure{"connect: " + backend.error().to_string()});
  if (auto migrated = (*backend)->run_migrations(); !migrated) {
    return std::unexpected(BootstrapFailure{"migrations: " + migrated.error().to_string()});
  }
  vuv::install_result_caches((*backend)->components());
  return engine::BackendDispatch{engine::BackendDispatch::Postgres{std::move(*backend)}};
}

std::expected<engine::BackendDispatch, BootstrapFailure> bootstrap_sqlite(const std::string& dsn, bool in_memory) {
  store::Result<std::shared_ptr<store::SqliteBackend>> opened = std::unexpected(store::backend_error(""));
  if (in_memory) {
    opened = store::SqliteBackend::open_in_memory();
  } else {
    std::string_view path = dsn;
    if (path.starts_with("sqlite:///")) {
      path.remove_prefix(10);
    } else {
      path.remove_prefix(9);
    }
    opened = store::SqliteBackend::open(path);
  }
  if (!opened) return std::unexpected(BootstrapFailure{"sqlite open: " + opened.error().to_string()});
  if (auto migrated = (*opened)->run_migrations(); !migrated) {
    return std::unexpected(BootstrapFailure{"migrations: " + migrated.error().to_string()});
  }
  vuv::install_result_caches((*opened)->components());
  return engine::BackendDispatch{engine::BackendDispatch::Sqlite{std::move(*opened)}};
}

Task<std::expected<engine::BackendDispatch, BootstrapFailure>> run_bootstrap(std::string dsn, bool postgres,
                                                                             bool in_memory) {
  // Runs on a runtime worker; the constructing thread waits with the interpreter lock released.
  co_return postgres ? bootstrap_postgres(dsn) : bootstrap_sqlite(dsn, in_memory);
}

// ---- bootstrap lock and signer initialisation ----

struct LockFile {
  int fd = -1;
  LockFile() = default;
  explicit LockFile(int f) : fd(f) {}
  LockFile(LockFile&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::filesystem::path bootstrap_lock_path() {
  if (const char* dir = std::getenv("DADUR_DATA_DIR")) {
    return std::filesystem::path(dir) / ".persist-bootstrap.lock";
  }
  return "/tmp/dadur-persist-bootstrap.lock";
}

std::expected<std::optional<LockFile>, std::string> acquire_bootstrap_lock() {
  const auto path = bootstrap_lock_path();
  const std::string shown = path.string();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    dadur_base::log::warn(PY_LOG_TARGET, "bootstrap lock dir creation failed — proceeding without advisory lock",
                          {{"lock_path", shown}, {"error", ec.message()}});
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    dadur_base::log::warn(PY_LOG_TARGET, "bootstrap lock file open failed — proceeding without advisory lock",
                          {{"lock_path", shown}, {"error", std::string(std::strerror(err))}});
    return std::nullopt;
  }
  LockFile file(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    dadur_base::log::debug(PY_LOG_TARGET, "dadur-persist: bootstrap flock acquired", {{"lock_path", shown}});
    return std::optional<LockFile>(std::move(file));
  }
  const int err = errno;
  if (err == EPERM || err == ENOTSUP || err == ENOSYS) {
    dadur_base::log::warn(PY_LOG_TARGET, "bootstrap flock unsupported on this platform — proceeding without advisory lock",
                          {{"lock_path", shown}, {"os_error", err}});
    return std::optional<LockFile>(std::move(file));
  }
  return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
}

std::expected<std::shared_ptr<dadur_keyring::HardwareSigner>, std::string> init_signer(const std::string& key_id) {
  auto lock = acquire_bootstrap_lock();
  if (!lock) return std::unexpected("bootstrap lock: " + lock.error());
  auto signer = dadur_keyring::get_platform_signer(key_id);
  if (signer) return std::shared_ptr<dadur_keyring::HardwareSigner>(std::move(*signer));
  static constexpr std::chrono::milliseconds BACKOFF[] = {std::chrono::milliseconds(200),
                                                          std::chrono::milliseconds(500),
                                                          std::chrono::milliseconds(1000)};
  std::string last = signer.error().to_string();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    dadur_base::log::warn(PY_LOG_TARGET, "dadur-persist: signer init transient failure, retrying",
                          {{"attempt", attempt}, {"error", last}});
    std::this_thread::sleep_for(BACKOFF[attempt - 1]);
    signer = dadur_keyring::get_platform_signer(key_id);
    if (signer) {
      dadur_base::log::info(PY_LOG_TARGET, "dadur-persist: signer recovered after retry", {{"attempt", attempt + 1}});
      return std::shared_ptr<dadur_keyring::HardwareSigner>(std::move(*signer));
    }
    last = signer.error().to_string();
  }
  return std::unexpected("dadur-keyring: " + last);
}

bool looks_ephemeral(const std::filesystem::path& path) {
  const std::string text = dadur_base::utf8::is_valid(path.native()) ? path.native() : path.string();
  for (std::string_view prefix : {"/home/", "/root/", "/tmp/", "/var/tmp/", "/var/cache/"}) {
    if (std::string_view(text).starts_with(prefix)) return true;
  }
  return false;
}

constexpr std::string_view EPHEMERAL_WARNING =
    "dadur-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / /home are wiped on "
    "restart, which churns the deployment identity (breaks one-key-three-roles per PoB §3.2). Mount a persistent "
    "volume and set DADUR_DATA_DIR=<volume-mount-point>. Suppress this warning with DADUR_PERSIST_KEYRING_PATH_OK=1 "
    "once you've verified the path is on persistent storage.";
constexpr std::string_view USER_SCOPE_WARNING =
    "dadur-persist: signer storage = OS keyring (USER scope). User-session-scoped entries disappear at logout / "
    "session end and are NOT suitable for longitudinal-score primitives (PoB §2.4). Reconfigure dadur-keyring for "
    "system-scope storage, or move to filesystem-backed seed on a persistent volume. Suppress with "
    "DADUR_PERSIST_KEYRING_PATH_OK=1 once audited.";
constexpr std::string_view IN_MEMORY_WARNING =
    "dadur-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity churns on "
    "every restart. This signer variant is for dev/test only — production deployments MUST use Hardware, "
    "SoftwareFile (persistent), or SoftwareOsKeyring (system scope).";

void check_storage_descriptor(const std::string& key_id, const dadur_keyring::StorageDescriptor& descriptor,
                              bool path_ok) {
  using namespace dadur_base::log;
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, dadur_keyring::StorageHardware>) {
          info(PY_LOG_TARGET, "dadur-persist: signer storage = hardware",
               {{"signing_key_id", key_id},
                {"hardware_type", dadur_keyring::to_string(d.hardware_type)},
                {"blob_path", d.blob_path ? d.blob_path->string() : std::string("None")}});
        } else if constexpr (std::is_same_v<D, dadur_keyring::StorageSoftwareFile>) {
          const bool ephemeral = looks_ephemeral(d.path);
          if (ephemeral && !path_ok) {
            warn(PY_LOG_TARGET, EPHEMERAL_WARNING, {{"signing_key_id", key_id}, {"path", d.path.string()}});
          } else {
            info(PY_LOG_TARGET, "dadur-persist: signer storage = software_file",
                 {{"signing_key_id", key_id}, {"path", d.path.string()}, {"suppressed", path_ok && ephemeral}});
          }
        } else if constexpr (std::is_same_v<D, dadur_keyring::StorageSoftwareOsKeyring>) {
          if (d.scope == dadur_keyring::KeyringScope::User && !path_ok) {
            warn(PY_LOG_TARGET, USER_SCOPE_WARNING, {{"signing_key_id", key_id}, {"backend", d.backend}});
          } else {
            info(PY_LOG_TARGET, "dadur-persist: signer storage = OS keyring",
                 {{"signing_key_id", key_id}, {"backend", d.backend}, {"scope", dadur_keyring::to_string(d.scope)}});
          }
        } else {
          warn(PY_LOG_TARGET, IN_MEMORY_WARNING, {{"signing_key_id", key_id}});
        }
      },
      descriptor);
}

// ---- cache mode and disk pressure ----

replication::ReplicationConfig replication_config_for(const std::optional<replication::CacheMode>& mode) {
  replication::ReplicationConfig c;  // the "none" row
  if (!mode) return c;
  if (const auto* proxy = std::get_if<replication::CacheMode::Proxy>(&mode->mode)) {
    const std::uint32_t ttl = proxy->ttl_seconds;
    c.sweeper_interval = std::chrono::seconds(ttl == 0 ? 1 : std::min<std::uint32_t>(ttl, 30));
    c.storage_budget_bytes = proxy->budget_bytes;
    c.evict_target_fraction = 0.5;
    c.half_life_days = 0.5;
  } else if (const auto* cache = std::get_if<replication::CacheMode::Cache>(&mode->mode)) {
    c.sweeper_interval = std::chrono::seconds(60);
    c.storage_budget_bytes = cache->budget_bytes;
    c.evict_target_fraction = 0.92;
    c.half_life_days = 30.0;
  } else {
    c.sweeper_interval = std::chrono::seconds(300);
    c.storage_budget_bytes = replication::UNLIMITED_BUDGET;
    c.evict_target_fraction = 0.92;
    c.half_life_days = 90.0;
  }
  return c;
}

std::optional<replication::CacheMode> resolve_cache_mode(const std::optional<std::string>& cache_mode,
                                                         const std::optional<std::string>& max_cache_bytes,
                                                         std::optional<std::uint32_t> cache_ttl_seconds) {
  auto mode = replication::CacheMode::from_env();
  if (cache_mode) {
    mode = replication::CacheMode::mode_from_label(*cache_mode);
    if (!mode) {
      raise(PyExc_ValueError,
            fmt::format("invalid cache_mode {} (expected proxy|cache|server)", dadur_base::debug_quote(*cache_mode)));
    }
  }
  if (cache_ttl_seconds && mode) {
    if (auto* proxy = std::get_if<replication::CacheMode::Proxy>(&mode->mode)) proxy->ttl_seconds = *cache_ttl_seconds;
  }
  if (max_cache_bytes) {
    auto parsed = replication::parse_human_bytes(*max_cache_bytes);
    if (!parsed) raise(PyExc_ValueError, "max_cache_bytes: " + parsed.error().to_string());
    if (!mode) {
      mode = replication::CacheMode{replication::CacheMode::Cache{*parsed}};
    } else if (auto* proxy = std::get_if<replication::CacheMode::Proxy>(&mode->mode)) {
      proxy->budget_bytes = *parsed;
    } else if (auto* cache = std::get_if<replication::CacheMode::Cache>(&mode->mode)) {
      cache->budget_bytes = *parsed;
    }
  }
  return mode;
}

bool fits_u64(const py::handle& value, std::uint64_t& out) {
  if (!PyLong_Check(value.ptr())) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

replication::DiskPressureConfig build_disk_pressure_config(const py::object& disk_pressure) {
  auto config = dp::default_disk_pressure_config();
  if (!disk_pressure.is_none()) {
    if (!PyDict_Check(disk_pressure.ptr())) raise(PyExc_ValueError, "disk_pressure must be a dict of overrides");
    auto dict = py::reinterpret_borrow<py::dict>(disk_pressure);
    const std::pair<const char*, std::uint64_t*> thresholds[] = {
        {"warn_free_bytes", &config.warn_free_bytes},
        {"crit_free_bytes", &config.crit_free_bytes},
        {"stop_free_bytes", &config.stop_free_bytes},
        {"host_at_risk_bytes", &config.host_at_risk_bytes},
    };
    for (const auto& [key, field] : thresholds) {
      if (!dict.contains(key)) continue;
      py::object value = dict[key];
      if (PyUnicode_Check(value.ptr())) {
        auto parsed = replication::parse_human_bytes(value.cast<std::string>());
        if (!parsed) raise(PyExc_ValueError, fmt::format("disk_pressure.{}: {}", key, parsed.error().to_string()));
        *field = *parsed;
      } else if (std::uint64_t v = 0; fits_u64(value, v)) {
        *field = v;
      } else {
        raise(PyExc_ValueError, fmt::format("disk_pressure.{} must be a byte string or int", key));
      }
    }
    if (dict.contains("poll_interval")) {
      if (std::uint64_t v = 0; fits_u64(dict["poll_interval"], v)) {
        config.poll_interval = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1ULL << 40)));
      }
    }
    if (dict.contains("monitor_path")) {
      py::object path = dict["monitor_path"];
      if (PyUnicode_Check(path.ptr())) config.monitor_path = path.cast<std::string>();
    }
  }
  return dp::with_env_overrides(std::move(config));
}

std::optional<std::uint32_t> decode_ttl(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr())) {
    raise(PyExc_TypeError, fmt::format("argument 'cache_ttl_seconds': '{}' object cannot be interpreted as an integer",
                                       Py_TYPE(value.ptr())->tp_name));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || v < 0 || v > 4294967295LL) {
    raise(PyExc_OverflowError, "cache_ttl_seconds: value out of range for an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(v);
}

struct Arguments {
  std::string dsn;
  std::string signing_key_id;
  py::object scrubber;
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
  py::object disk_pressure;
};

PyEngine construct(Arguments a) {
  // 1-3: the singleton rule.
  const std::string key = config_key(a.dsn, a.signing_key_id, a.local_key_id, a.local_pqc_key_id);
  auto slot_lock = lock_singleton();
  auto& slot = singleton_slot();
  if (slot && !slot->closed->load()) {
    if (slot->config_key == key) return handle_from_cell(*slot);
    slot_lock.unlock();
    raise(engine_config_mismatch_class(),
          "Engine already constructed in this process with a different config (DSN / signing-key-id). A process "
          "hosts exactly one persist engine — attach to the existing one, or close() it before constructing a "
          "differently-configured engine.");
  }

  // 4: the runtime.
  std::shared_ptr<Runtime> runtime;
  try {
    runtime = Runtime::create();
  } catch (const std::system_error& e) {
    raise(PyExc_RuntimeError, std::string("boost.asio thread pool: ") + e.code().message());
  }

  // 5: the back end from the scheme.
  const std::string& dsn = a.dsn;
  bool postgres = false;
  bool in_memory = false;
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
    postgres = true;
  } else if (dsn.starts_with("sqlite://")) {
    in_memory = dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:";
  } else if (dsn == "sqlite::memory:") {
    in_memory = true;
  } else {
    raise(PyExc_ValueError,
          fmt::format("unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
                      "`sqlite::memory:`)",
                      dadur_base::debug_quote(mask_password(dsn))));
  }

  // 6: bootstrap on the runtime, interpreter lock released.
  std::expected<engine::BackendDispatch, BootstrapFailure> backend = std::unexpected(BootstrapFailure{});
  {
    py::gil_scoped_release unlocked;
    backend = runtime->block_on(run_bootstrap(dsn, postgres, in_memory));
  }
  if (!backend) raise(PyExc_RuntimeError, backend.error().message);

  // 7-8: the keyring signer.
  std::expected<std::shared_ptr<dadur_keyring::HardwareSigner>, std::string> signer = std::unexpected(std::string());
  {
    py::gil_scoped_release unlocked;
    signer = init_signer(a.signing_key_id);
  }
  if (!signer) raise(PyExc_RuntimeError, signer.error());
  dadur_base::log::info(PY_LOG_TARGET, "dadur-persist: signer initialised",
                        {{"signing_key_id", a.signing_key_id}, {"hardware_backed", true}, {"variant", "hardware"}});
  const bool path_ok = env_set("DADUR_PERSIST_KEYRING_PATH_OK");
  check_storage_descriptor(a.signing_key_id, (*signer)->storage_descriptor(), path_ok);
  engine::Engine::HardwareSignerHandle keyring_signer = std::move(*signer);

  // 9: the scrubber.
  std::shared_ptr<const scrub::Scrubber> scrubber;
  if (a.scrubber.is_none()) {
    scrubber = std::make_shared<const scrub::NullScrubber>();
  } else {
    scrubber = std::make_shared<const PyCallableScrubber>(a.scrubber.ptr());
  }

  // 10: the local signer.
  engine::Engine::LocalSignerHandle local_signer;
  if (a.local_key_id.has_value() != a.local_key_path.has_value()) {
    raise(PyExc_ValueError, "local_key_id and local_key_path must both be provided or both omitted");
  }
  if (!a.local_key_id) {
    if (a.local_pqc_key_id || a.local_pqc_key_path) {
      raise(PyExc_ValueError, "local_pqc_key_* requires local_key_id + local_key_path");
    }
  } else {
    signing::LocalSignerConfig config;
    config.key_id = *a.local_key_id;
    config.key_path = *a.local_key_path;
    config.pqc_key_id = a.local_pqc_key_id;
    if (a.local_pqc_key_path) config.pqc_key_path = std::filesystem::path(*a.local_pqc_key_path);
    std::expected<signing::LocalSigner, signing::LocalSignerError> built =
        std::unexpected(signing::LocalSignerError::pqc_config_inconsistent());
    {
      py::gil_scoped_release unlocked;
      built = signing::LocalSigner::from_config(config);
    }
    if (!built) local_signer_err_to_py(std::move(built.error())).raise();
    local_signer = std::make_shared<const signing::LocalSigner>(std::move(*built));
  }

  // 12-13: cache mode and replication settings.
  const auto mode = resolve_cache_mode(a.cache_mode, a.max_cache_bytes, a.cache_ttl_seconds);
  auto replication_config = std::make_shared<const replication::ReplicationConfig>(replication_config_for(mode));

  // 16's configuration is checked before anything starts on the runtime.
  const bool monitor_wanted = env_set("DADUR_PERSIST_DISK_WARN_BYTES") || env_set("DADUR_PERSIST_DISK_CRIT_BYTES") ||
                              env_set("DADUR_PERSIST_DISK_STOP_BYTES") ||
                              env_set("DADUR_PERSIST_DISK_HOST_AT_RISK_BYTES") ||
                              env_set("DADUR_PERSIST_DISK_POLL_INTERVAL") || !a.disk_pressure.is_none();
  std::optional<replication::DiskPressureConfig> disk_config;
  if (monitor_wanted) disk_config = build_disk_pressure_config(a.disk_pressure);

  // 14: the cell.
  auto cell = std::make_shared<EngineCell>();
  cell->backend = std::move(*backend);
  cell->signing_key_id = a.signing_key_id;
  cell->config_key = key;
  cell->runtime = runtime;
  cell->scrubber = std::move(scrubber);
  cell->keyring_signer = std::move(keyring_signer);
  cell->consumers = std::make_shared<ConsumerRegistry>();
  cell->subscriptions = std::make_shared<SubscriptionTable>();
  cell->closed = std::make_shared<std::atomic<bool>>(false);
  cell->local_signer = std::move(local_signer);
  cell->replication_config = replication_config;
  cell->constructing_pid = current_pid();

  // 11: the post-quantum pass (its own conditions decide whether it runs).
  start_pqc_sweep_on_init(handle_from_cell(*cell), a.pqc_sweep_on_init);

  // 15: the eviction sweeper.
  if (a.replication_sweeper_enabled && replication_config->storage_budget_bytes != replication::UNLIMITED_BUDGET) {
    auto sweeper = replication::eviction::spawn_sweeper(cell->facade(replication_config), runtime->executor());
    if (sweeper) cell->eviction_sweeper.emplace(std::move(*sweeper));
  }

  // 16: the disk-pressure monitor; its loop polls once as it starts.
  if (disk_config) {
    auto monitor = std::make_shared<dp::DiskPressureMonitor>(std::move(*disk_config));
    cell->disk_pressure_handle.emplace(dp::DiskPressureMonitor::spawn_poll_loop(monitor, runtime->executor()));
    cell->disk_pressure_monitor = std::move(monitor);
  }

  // 17: pin it.
  PyEngine handle = handle_from_cell(*cell);
  std::shared_ptr<EngineCell> previous = std::move(slot);
  slot = std::move(cell);
  slot_lock.unlock();
  previous.reset();
  return handle;
}

}  // namespace

void add_constructor(EngineClass& cls) {
  cls.def(py::init([](std::string dsn, std::string signing_key_id, py::object scrubber,
                      std::optional<std::string> local_key_id, std::optional<std::string> local_key_path,
                      std::optional<std::string> local_pqc_key_id, std::optional<std::string> local_pqc_key_path,
                      bool pqc_sweep_on_init, bool replication_sweeper_enabled, std::optional<std::string> cache_mode,
                      std::optional<std::string> max_cache_bytes, py::object cache_ttl_seconds,
                      py::object disk_pressure) {
            Arguments a{std::move(dsn),
                        std::move(signing_key_id),
                        std::move(scrubber),
                        std::move(local_key_id),
                        std::move(local_key_path),
                        std::move(local_pqc_key_id),
                        std::move(local_pqc_key_path),
                        pqc_sweep_on_init,
                        replication_sweeper_enabled,
                        std::move(cache_mode),
                        std::move(max_cache_bytes),
                        decode_ttl(cache_ttl_seconds),
                        std::move(disk_pressure)};
            return construct(std::move(a));
          }),
          py::arg("dsn"), py::arg("signing_key_id"), py::arg("scrubber") = py::none(),
          py::arg("local_key_id") = py::none(), py::arg("local_key_path") = py::none(),
          py::arg("local_pqc_key_id") = py::none(), py::arg("local_pqc_key_path") = py::none(),
          py::arg("pqc_sweep_on_init").noconvert() = true, py::arg("replication_sweeper_enabled").noconvert() = true,
          py::arg("cache_mode") = py::none(), py::arg("max_cache_bytes") = py::none(),
          py::arg("cache_ttl_seconds") = py::none(), py::arg("disk_pressure") = py::none(),
          "__init__(self, dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
          "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True, "
          "replication_sweeper_enabled=True, cache_mode=None, max_cache_bytes=None, cache_ttl_seconds=None, "
          "disk_pressure=None)\n--\n\n"
          "Builds the process's engine, or a new handle to it when it exists with the same configuration.");
}

}  // namespace dadur_persist::ffi
