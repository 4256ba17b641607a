// The maker's web site: version file, product page and feature-request form.
//
// Environment:
//   MAKER_VERSION_TEXT       body of /pages/version/tessiva.txt (default "1.1.0\n")
//   MAKER_VERSION_STATUS     its status (default 200)
//   MAKER_VERSION_DELAY_MS   wait before answering it (default 0)
//   MAKER_FEEDBACK_STATUS    status of POST /api/feature-request.php (default 200)
//   MAKER_FEEDBACK_DELAY_MS  wait before answering it (default 0)
#include <chrono>
#include <thread>

#include "web.h"

namespace webstandin {

namespace {

void pause_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void add_maker_routes(httplib::Server& srv) {
  srv.Get("/pages/version/tessiva.txt", [](const httplib::Request&, httplib::Response& res) {
    pause_ms(env_long("MAKER_VERSION_DELAY_MS", 0));
    res.status = static_cast<int>(env_long("MAKER_VERSION_STATUS", 200));
    res.set_content(env_or("MAKER_VERSION_TEXT", "1.1.0\n"), "text/plain");
  });
  srv.Get("/pages/tessiva.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Tessiva</title>", "text/html");
  });
  srv.Post("/api/feature-request.php", [](const httplib::Request&, httplib::Response& res) {
    pause_ms(env_long("MAKER_FEEDBACK_DELAY_MS", 0));
    res.status = static_cast<int>(env_long("MAKER_FEEDBACK_STATUS", 200));
    res.set_content("{\"ok\":true}", "application/json");
  });
}

}  // namespace webstandin
