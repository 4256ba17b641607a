// The share service: POST /api/upload-presign hands out one upload address per
// listed file and a token, PUT /upload/<token>/<i> takes file i's bytes, POST
// /api/upload-finalize gives the share's links once every file arrived (else it
// refuses). Answers are shaped by the environment, so tests can play a busy,
// broken or odd service.
//
// Environment (all optional):
//   WEB_SHARE_PRESIGN_STATUS       status of the presign answer (default 200)
//   WEB_SHARE_PRESIGN_RETRY_AFTER  a Retry-After field on the presign answer
//   WEB_SHARE_PRESIGN_BODY         the presign answer's body, verbatim
//   WEB_SHARE_PRESIGN_DRIP_MS      the presign answer's body is sent one byte
//                                  at a time, this long apart (a slow service)
//   WEB_SHARE_SLOTS                upload places offered (default: one per file)
//   WEB_SHARE_DUPLICATE=1          the presign answer names "success" twice
//   WEB_SHARE_UPLOAD_BASE          start of the upload addresses (default: this
//                                  server, http://<Host>)
//   WEB_SHARE_UPLOAD_STATUS        status of every upload, or "i:status" for file i alone
//   WEB_SHARE_READ_DELAY_MS        pause after each 64 KiB read of an upload (a slow link)
//   WEB_SHARE_STALL                index of the file whose upload stalls: after
//                                  WEB_SHARE_STALL_AFTER bytes (default 65536) the
//                                  server reads nothing for WEB_SHARE_STALL_MS
//                                  (default 3000, at most 10000)
//   WEB_SHARE_FINALIZE_STATUS      status of the finalize answer (default 200)
//   WEB_SHARE_FINALIZE_RETRY_AFTER a Retry-After field on the finalize answer
//   WEB_SHARE_FINALIZE_BODY        the finalize answer's body, verbatim
//   WEB_SHARE_FINALIZE_DRIP_MS     as WEB_SHARE_PRESIGN_DRIP_MS, for finalize
//   WEB_SHARE_RELATIVE_LINKS=1     finalize gives only relative "share_url" and
//                                  "upload_url" links
//   WEB_SHARE_EXPIRY_DAYS          "expiry_days" of both answers (default 7)
//   WEB_SHARE_UPLOADS              file to append one JSON line per upload to:
//                                  {"token","index","bytes","fnv1a"}, and
//                                  {"stall": i} when a stall begins and
//                                  {"stall_over": i} when it ends
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "web.h"

namespace webstandin {

namespace {

using json = nlohmann::json;

constexpr size_t DELAY_EVERY_BYTES = 64 * 1024;
constexpr long MAX_STALL_MS = 10'000;

struct Upload {
  size_t files = 0;
  std::set<size_t> arrived;
};

struct ShareService {
  std::mutex mu;  // guards next, uploads and the uploads log
  uint64_t next = 0;
  std::map<std::string, Upload> uploads;
  std::string log_path = env_or("WEB_SHARE_UPLOADS", "");

  void log(const json& line) {
    if (log_path.empty()) return;
    std::lock_guard lock(mu);
    std::ofstream out(log_path, std::ios::app);
    out << line.dump() << "\n";
  }
};

// The status scripted for upload `index`: "429" for all, "1:429" for file 1.
int upload_status(size_t index) {
  const std::string v = env_or("WEB_SHARE_UPLOAD_STATUS", "");
  if (v.empty()) return 200;
  const size_t colon = v.find(':');
  if (colon == std::string::npos) return std::atoi(v.c_str());
  if (std::stoul(v.substr(0, colon)) != index) return 200;
  return std::atoi(v.c_str() + colon + 1);
}

void answer(httplib::Response& res, const char* status_var, const char* retry_var, const std::string& body,
            const char* drip_var) {
  res.status = static_cast<int>(env_long(status_var, 200));
  const char* retry = std::getenv(retry_var);
  if (retry) res.set_header("Retry-After", retry);
  const long drip_ms = env_long(drip_var, 0);
  if (drip_ms <= 0) {
    res.set_content(body, "application/json");
    return;
  }
  // The head goes at once; the body follows one byte per pause, and stops as
  // soon as the client has gone.
  res.set_content_provider(body.size(), "application/json",
                           [body, drip_ms](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms));
                             return sink.is_writable() && sink.write(body.data() + offset, 1);
                           });
}

std::string own_base(const httplib::Request& req) { return "http://" + req.get_header_value("Host"); }

void presign(ShareService& svc, const httplib::Request& req, httplib::Response& res) {
  if (const char* body = std::getenv("WEB_SHARE_PRESIGN_BODY")) {
    answer(res, "WEB_SHARE_PRESIGN_STATUS", "WEB_SHARE_PRESIGN_RETRY_AFTER", body, "WEB_SHARE_PRESIGN_DRIP_MS");
    return;
  }
  const json in = json::parse(req.body, nullptr, false);
  if (!in.is_object() || !in.contains("files") || !in["files"].is_array()) {
    res.status = 400;
    res.set_content(R"({"success":false,"error":"the request lists no files"})", "application/json");
    return;
  }
  const size_t files = in["files"].size();
  const long slots = env_long("WEB_SHARE_SLOTS", static_cast<long>(files));
  std::string token;
  {
    std::lock_guard lock(svc.mu);
    token = "tok" + std::to_string(++svc.next);
    svc.uploads[token] = Upload{files, {}};
  }
  const std::string upload_base = env_or("WEB_SHARE_UPLOAD_BASE", own_base(req));
  json out;
  out["success"] = true;
  out["upload_token"] = token;
  out["share_link"] = own_base(req) + "/p/" + token;
  out["manage_link"] = own_base(req) + "/pm/" + token;
  out["expiry_days"] = env_long("WEB_SHARE_EXPIRY_DAYS", 7);
  out["uploads"] = json::array();
  for (long i = 0; i < slots; ++i)
    out["uploads"].push_back({{"presigned_url", upload_base + "/upload/" + token + "/" + std::to_string(i)}});
  std::string text = out.dump();
  // A member named twice: a strict reader must refuse the answer.
  if (env_long("WEB_SHARE_DUPLICATE", 0) == 1) text.insert(1, "\"success\":true,");
  answer(res, "WEB_SHARE_PRESIGN_STATUS", "WEB_SHARE_PRESIGN_RETRY_AFTER", text, "WEB_SHARE_PRESIGN_DRIP_MS");
}

void upload(ShareService& svc, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) {
  const std::string token = req.matches[1];
  const size_t index = std::stoul(req.matches[2]);
  const long delay_ms = env_long("WEB_SHARE_READ_DELAY_MS", 0);
  const long stall_file = env_long("WEB_SHARE_STALL", -1);
  const uint64_t stall_after = static_cast<uint64_t>(env_long("WEB_SHARE_STALL_AFTER", 65536));
  const long stall_ms = std::min(env_long("WEB_SHARE_STALL_MS", 3000), MAX_STALL_MS);
  const bool hash = !svc.log_path.empty();
  uint64_t bytes = 0;
  uint64_t fnv = 1469598103934665603ull;
  uint64_t since_delay = 0;
  bool stalled = false;
  const bool whole = reader([&](const char* data, size_t len) {
    if (hash) {
      for (size_t i = 0; i < len; ++i) fnv = (fnv ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    }
    bytes += len;
    since_delay += len;
    if (delay_ms > 0 && since_delay >= DELAY_EVERY_BYTES) {
      since_delay = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    if (!stalled && static_cast<long>(index) == stall_file && bytes >= stall_after) {
      stalled = true;
      svc.log({{"stall", index}});
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
      svc.log({{"stall_over", index}});
    }
    return true;
  });
  if (!whole) return;  // the client went away
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv));
  svc.log({{"token", token}, {"index", index}, {"bytes", bytes}, {"fnv1a", hash ? hex : ""}});
  res.status = upload_status(index);
  if (res.status >= 200 && res.status <= 299) {
    std::lock_guard lock(svc.mu);
    auto it = svc.uploads.find(token);
    if (it != svc.uploads.end()) it->second.arrived.insert(index);
  }
}

void finalize(ShareService& svc, const httplib::Request& req, httplib::Response& res) {
  if (const char* body = std::getenv("WEB_SHARE_FINALIZE_BODY")) {
    answer(res, "WEB_SHARE_FINALIZE_STATUS", "WEB_SHARE_FINALIZE_RETRY_AFTER", body, "WEB_SHARE_FINALIZE_DRIP_MS");
    return;
  }
  const json in = json::parse(req.body, nullptr, false);
  const std::string token = in.is_object() && in.contains("upload_token") && in["upload_token"].is_string()
                                ? in["upload_token"].get<std::string>()
                                : "";
  bool complete = false;
  {
    std::lock_guard lock(svc.mu);
    auto it = svc.uploads.find(token);
    complete = it != svc.uploads.end() && it->second.arrived.size() == it->second.files;
  }
  json out;
  if (!complete) {
    out = {{"success", false}, {"error", "not every file arrived"}};
  } else {
    const std::string code = "s" + token;
    out["success"] = true;
    if (env_long("WEB_SHARE_RELATIVE_LINKS", 0) == 1) {
      out["share_url"] = "/s/" + code;
      out["upload_url"] = "/m/" + code;
    } else {
      out["share_link"] = own_base(req) + "/s/" + code;
      out["manage_link"] = own_base(req) + "/m/" + code;
    }
    out["expiry_days"] = env_long("WEB_SHARE_EXPIRY_DAYS", 7);
  }
  answer(res, "WEB_SHARE_FINALIZE_STATUS", "WEB_SHARE_FINALIZE_RETRY_AFTER", out.dump(), "WEB_SHARE_FINALIZE_DRIP_MS");
}

}  // namespace

void add_share_routes(httplib::Server& srv) {
  auto svc = std::make_shared<ShareService>();
  srv.Post("/api/upload-presign",
           [svc](const httplib::Request& req, httplib::Response& res) { presign(*svc, req, res); });
  srv.Put(R"(/upload/([^/]+)/(\d+))", [svc](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) { upload(*svc, req, res, reader); });
  srv.Post("/api/upload-finalize",
           [svc](const httplib::Request& req, httplib::Response& res) { finalize(*svc, req, res); });
}

}  // namespace webstandin
