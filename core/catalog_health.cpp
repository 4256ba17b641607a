// Damage of catalog.db: SQLite's quick check within a time budget, and the
// process-wide refusal of a damaged catalog, so that nothing reads from or
// writes into a file found damaged at start. Finding out whether a catalog
// that once held data is now empty is left to start-up, which keeps the marker.
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/catalog.h"

namespace tessiva::core {

namespace {

// How many of the check's findings are kept in its text.
constexpr int MAX_FINDINGS = 3;
// Virtual-machine steps between two looks at the clock.
constexpr int CHECK_PROGRESS_STEPS = 10'000;

struct Refusals {
  std::mutex mu;
  std::unordered_map<std::string, std::string> reason_by_path;  // guarded by mu
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

int stop_when_late(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

void refuse_catalog(const std::string& path, std::string reason) {
  std::lock_guard lock(refusals().mu);
  refusals().reason_by_path[path] = std::move(reason);
}

std::optional<std::string> catalog_refusal(const std::string& path) {
  std::lock_guard lock(refusals().mu);
  const auto it = refusals().reason_by_path.find(path);
  if (it == refusals().reason_by_path.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string>> check_catalog(const std::string& path, std::chrono::milliseconds budget) {
  // A connection of its own without the schema batch: the check must not
  // write into the file it is judging.
  TRY_ASSIGN(db, Db::open(path));
  // Nor fold a write-ahead log into it when this connection closes.
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (auto r = db->exec("PRAGMA busy_timeout = 5000;"); !r) return r.error();
  auto deadline = std::chrono::steady_clock::now() + budget;
  sqlite3_progress_handler(db->raw(), CHECK_PROGRESS_STEPS, &stop_when_late, &deadline);
  std::string findings;
  int kept = 0;
  auto failed = [&](const Error& e) -> Result<std::optional<std::string>> {
    // Out of time: what was read so far was sound, and a large catalog is
    // not held up at every start.
    if (sqlite3_errcode(db->raw()) == SQLITE_INTERRUPT) return std::optional<std::string>();
    const int code = sqlite3_errcode(db->raw()) & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return std::optional<std::string>(e.text());
    return e;
  };
  auto st = db->prepare("PRAGMA quick_check");
  if (!st) return failed(st.error());
  for (;;) {
    auto has = st->step();
    if (!has) return failed(has.error());
    if (!*has) break;
    auto line = st->text(0);
    if (!line) return line.error();
    if (*line == "ok") continue;
    if (kept++ < MAX_FINDINGS) findings += (findings.empty() ? "" : "; ") + *line;
  }
  if (findings.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(findings));
}

}  // namespace tessiva::core
