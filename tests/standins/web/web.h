// The web stand-in: one loopback HTTP server that plays every outside service the
// application talks to (the maker's site, the model file server, map tiles, …),
// each area's routes in its own file. Tests script it through environment
// variables and read what it received from the request log.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>

#include "tests/standins/env.h"

namespace webstandin {

// Appends one JSON line per request to the file named by WEB_RECORD (if set):
// {"method":…, "path":…, "query":…, "headers":{…}, "body":…}.
class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  void record(const httplib::Request& req);

 private:
  std::mutex mu_;
  std::string path_;
};

// Environment helpers: a variable's value, or the fallback when it is unset.
using standin::env_long;
using standin::env_or;

// One function per area, each in its own file.
void add_maker_routes(httplib::Server& srv);
void add_model_routes(httplib::Server& srv);
void add_tile_routes(httplib::Server& srv);
void add_share_routes(httplib::Server& srv);

}  // namespace webstandin
