// Web stand-in entry: `web [--port N]` listens on 127.0.0.1 (port 0 picks a free
// one), prints "listening <port>" on stdout once ready, and serves until killed.
//
// Common environment:
//   WEB_RECORD   file to append one JSON line per request to
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "web.h"

namespace webstandin {

void Recorder::record(const httplib::Request& req) {
  if (path_.empty()) return;
  nlohmann::json line;
  line["method"] = req.method;
  line["path"] = req.path;
  nlohmann::json query = nlohmann::json::object();
  for (auto& [k, v] : req.params) query[k] = v;
  line["query"] = query;
  nlohmann::json headers = nlohmann::json::object();
  for (auto& [k, v] : req.headers) headers[k] = v;
  line["headers"] = headers;
  line["body"] = req.body;
  std::lock_guard lock(mu_);
  std::ofstream out(path_, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace webstandin

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);

  httplib::Server srv;
  webstandin::Recorder recorder(webstandin::env_or("WEB_RECORD", ""));
  // Requests are recorded before the first byte of the reply goes out, so a
  // client that has its answer always finds its request in the record.
  srv.set_post_routing_handler([&](const httplib::Request& req, httplib::Response&) { recorder.record(req); });
  webstandin::add_maker_routes(srv);
  webstandin::add_model_routes(srv);
  webstandin::add_tile_routes(srv);
  webstandin::add_share_routes(srv);

  if (port == 0)
    port = srv.bind_to_any_port("127.0.0.1");
  else if (!srv.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) {
    std::fprintf(stderr, "web: cannot listen\n");
    return 1;
  }
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
  return 0;
}
