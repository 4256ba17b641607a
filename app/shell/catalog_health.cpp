// The start-up look at the catalog and the catalog_health command.
#include "app/shell/catalog_health.h"

#include <fstream>
#include <system_error>

#include "app/base/applog.h"
#include "app/base/json_writer.h"
#include "core/catalog.h"

namespace tessiva::app {

namespace fs = std::filesystem;

// Tells a damaged catalog from a missing or new one at start-up. Returned text makes setup_app
// refuse the catalog and start no maintenance threads, while nullopt lets it go on to open or
// create the file. The marker, written after a successful open, is what a later start consults
// when it finds a zero-byte catalog.
std::optional<std::string> examine_catalog(const fs::path& data_root, const fs::path& db_path,
                                           std::chrono::milliseconds budget) {
  std::error_code ec;
  const auto status = fs::status(db_path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  const auto size = fs::file_size(db_path, ec);
  if (ec) return std::nullopt;
  if (size == 0) {
    // Without the marker this is a library whose first start stopped early.
    if (!fs::exists(data_root / CATALOG_MARKER_FILE, ec)) return std::nullopt;
    return std::string(EMPTY_CATALOG_TEXT);
  }
  auto found = core::check_catalog(db_path.string(), budget);
  // A check that could not run is not proof of damage, so it is logged and start-up goes on to
  // open the catalog.
  if (!found) {
    applog::stderr_line("catalog: could not check " + db_path.string() + ": " + found.error().text());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return CHECK_FAILED_PREFIX + **found;
}

void mark_catalog_opened(const fs::path& data_root) {
  const fs::path marker = data_root / CATALOG_MARKER_FILE;
  std::error_code ec;
  if (fs::exists(marker, ec)) return;
  std::ofstream out(marker);
  out << "the catalog has held this library\n";
  // A failed write is only logged, but without the marker a later zero-byte catalog passes as a
  // first start.
  if (!out) applog::stderr_line("catalog: cannot write " + marker.string());
}

namespace {

Result<JsonText> catalog_health_command(AppState& st, const Args&) {
  // Answers from what start-up stored, without checking the file again.
  if (!st.catalog_damage) return json_null();
  JsonWriter w;
  w.begin_object().key("problem").str(*st.catalog_damage).key("path").str(st.db_path.string()).end_object();
  return w.take();
}

}  // namespace

void register_catalog_health_commands(CommandRegistry& r) { r.add("catalog_health", &catalog_health_command); }

}  // namespace tessiva::app
