// The share service's wire: request bodies, strict answer records, judging
// rules and link handling. Nothing here sends a request.
#include "app/share/share_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "app/base/clock.h"
#include "app/base/json_writer.h"
#include "core/catalog.h"
#include "core/text.h"

namespace tessiva::app::share {

namespace {

using json = nlohmann::json;

// ---- Paths

// The path's components as the file system sees them: empty and "." pieces
// drop out, ".." stays.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The "<=" lets the last piece be looked at when the path ends in "/", or is empty, where that
  // piece is empty and drops out: "a/./b/" gives "a" and "b". The pieces are views into `path`, so
  // they last no longer than its text.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    pos = end + 1;
  }
  return out;
}

// ---- Strict reading of answer records

// Member names that appear twice inside one object, found while parsing (the
// parsed value itself keeps only one of them). Kept per nesting level: `top`
// for the answer object itself, `nested` for the objects one array below it.
class DuplicateWatch {
 public:
  // Called by the JSON parser as it reads. Only objects push a level, arrays do not, so an object
  // in the "uploads" array sits at level 2, directly after the answer object at level 1.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: stack_.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack_.empty() && parsed.is_string()) {
          const std::string name = parsed.get<std::string>();
          // insert() reports false for a name the open object already holds. In
          // {"uploads":[{"presigned_url":"a","presigned_url":"b"}]} the second name is met with
          // two sets on the stack and lands in nested_. Repeats deeper than that are not recorded.
          if (!stack_.back().insert(name).second) {
            if (stack_.size() == 1)
              top_.insert(name);
            else if (stack_.size() == 2)
              nested_.insert(name);
          }
        }
        break;
      default: break;
    }
    // A false here would make the parser drop the value; the watch only observes.
    return true;
  }
  const std::set<std::string>& top() const { return top_; }
  const std::set<std::string>& nested() const { return nested_; }

 private:
  // One set of names for each object still open, the innermost last.
  std::vector<std::set<std::string>> stack_;
  std::set<std::string> top_;
  std::set<std::string> nested_;
};

// The two sets name the members whose repetition makes an answer ambiguous. Repeats of other names
// are let through, since no reader looks at them; a newly read member must be added to the
// caller's set to get the same check.
Result<json> parse_object(std::string_view body, const std::set<std::string>& known_top,
                          const std::set<std::string>& known_nested) {
  if (body.empty()) return Error::message("the answer is empty");
  // The parser takes its callback as a std::function, which may be copied. The shared pointer
  // makes the copies feed one watch, whose findings are then still readable here after the parse.
  auto watch = std::make_shared<DuplicateWatch>();
  // The last argument turns exceptions off: a syntax error comes back as a discarded value, which
  // is why that is tested before anything else.
  json v = json::parse(
      body.begin(), body.end(), [watch](int d, json::parse_event_t e, json& p) { return (*watch)(d, e, p); }, false);
  if (v.is_discarded()) return Error::message("the answer is not JSON");
  if (!v.is_object()) return Error::message("the answer is not a JSON object");
  for (const auto& name : watch->top())
    if (known_top.count(name)) return Error::message("duplicate member \"" + name + "\"");
  for (const auto& name : watch->nested())
    if (known_nested.count(name)) return Error::message("duplicate member \"" + name + "\"");
  return v;
}

// "success": absent is false; null or another type is unreadable.
Result<bool> read_success(const json& obj) {
  auto it = obj.find("success");
  if (it == obj.end()) return false;
  if (!it->is_boolean()) return Error::message("\"success\" is not true or false");
  return it->get<bool>();
}

// An optional text member: absent or null give none.
Result<std::optional<std::string>> read_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Error::message(std::string("\"") + key + "\" is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

// An optional whole number of 64 bits: a fraction or a number out of range is
// unreadable, as is any other type.
Result<std::optional<int64_t>> read_days(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
  // The parser stores a whole number without a minus sign as unsigned, so this branch takes the
  // negative ones and the next takes the rest. 7 goes through the unsigned branch, -7 through this
  // one, and 7.0 is a floating value and falls to the error.
  if (it->is_number_integer() && !it->is_number_unsigned()) return std::optional<int64_t>(it->get<int64_t>());
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // Checked before the cast, because a larger value would turn negative as int64_t.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  return Error::message(std::string("\"") + key + "\" is not a whole number of days");
}

// True when the text begins with a URL scheme and its ":" ("ftp:", "javascript:").
bool has_scheme(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  // A character that no scheme may hold before the colon means the colon belongs to something
  // else: "d/a:b" has a "/" there and counts as relative, while "mailto:x" has a scheme.
  for (char c : s.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string status_text(long status) {
  const std::string phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

bool visible_ascii_or_tab(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  return true;
}

// An unsigned decimal of 64 bits, one leading "+" allowed; none otherwise.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Reached with nothing left for an empty text and also for a lone "+".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 just
    // reaches UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An answer's body, or the unreadable-answer text for a body that was cut.
Result<std::string_view> answer_body(const HttpResponse& resp) {
  // Tested ahead of parsing, so a cut body is reported as too long and not as broken JSON.
  if (resp.body_cut) return Error::message(std::string(UNREADABLE_ANSWER) + "the answer is too long");
  // The view points into `resp`, which must outlive its use.
  return std::string_view(resp.body);
}

}  // namespace

std::string share_service_base() { return config::share_service_base(); }

std::optional<std::string> final_component(std::string_view path) {
  const auto parts = components(path);
  // ".." stands for a parent whose name the text alone does not tell, so there is no name to give.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

std::string mime_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},      {"png", "image/png"},   {"gif", "image/gif"},
      {"bmp", "image/bmp"},       {"tif", "image/tiff"},       {"tiff", "image/tiff"}, {"webp", "image/webp"},
      {"heic", "image/heic"},     {"heif", "image/heic"},      {"mp4", "video/mp4"},   {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},       {"m4a", "audio/mp4"},        {"aac", "audio/aac"},   {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
  };
  // Working on the final component keeps a dot in a folder name from passing as an extension:
  // "v1.png/readme" gets the fallback type.
  const auto name = final_component(path);
  if (name) {
    // A dot that starts the name marks a hidden file, not an extension.
    const size_t dot = name->rfind('.');
    if (dot != std::string::npos && dot > 0) {
      // The table's keys are in lower case, so the extension is lowered to match. Only the part
      // after the last dot counts: "trip.old.JPG" gives "jpg", and a name ending in a dot gives an
      // empty extension that matches nothing.
      const std::string ext = ascii_lower(std::string_view(*name).substr(dot + 1));
      for (const auto& [e, type] : TABLE)
        if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string presign_body(const std::vector<ShareFile>& files, const std::optional<std::string>& password,
                         const std::optional<std::string>& api_key, const std::optional<std::string>& note) {
  // The writer is fed in the final order, so a new member has to be placed by hand between its
  // neighbours, in the file records too. The password goes out exactly as given, while the key and
  // the note are trimmed.
  JsonWriter w;
  w.begin_object();
  // Members in byte order of their keys.
  if (password && !password->empty()) w.key("access_password").str(*password);
  if (api_key) {
    // A key made of blanks counts as no key, and the member is left out instead of being sent
    // empty.
    const std::string_view key = trim_unicode(*api_key);
    if (!key.empty()) w.key("api_key").str(key);
  }
  const std::string_view description = note ? trim_unicode(*note) : std::string_view();
  // This member is present in every request: a missing or blank note is replaced by the default
  // text.
  w.key("description").str(description.empty() ? std::string_view(DEFAULT_DESCRIPTION) : description);
  // The value is the text "0", not a number.
  w.key("encrypted").str("0");
  w.key("files").begin_array();
  for (const auto& f : files) {
    w.begin_object().key("name").str(f.name).key("size").u64(f.size).key("type").str(f.mime).end_object();
  }
  w.end_array();
  w.end_object();
  return w.take().text;
}

std::string finalize_body(const std::string& token) {
  JsonWriter w;
  w.begin_object().key("upload_token").str(token).end_object();
  return w.take().text;
}

// Stops at the first unreadable member and returns its reason. The members are read even when
// "success" is false, so a refusal that also holds a member of a wrong type is reported as
// unreadable.
Result<PresignResponse> parse_presign_response(std::string_view body) {
  TRY_ASSIGN(
      p, parse_object(body, {"success", "error", "upload_token", "share_link", "manage_link", "expiry_days", "uploads"},
                      {"presigned_url"}));
  const json& obj = *p;
  PresignResponse r;
  TRY_ASSIGN(success, read_success(obj));
  r.success = *success;
  TRY_ASSIGN(error, read_text(obj, "error"));
  r.error = std::move(*error);
  TRY_ASSIGN(token, read_text(obj, "upload_token"));
  r.upload_token = std::move(*token);
  TRY_ASSIGN(share_link, read_text(obj, "share_link"));
  r.share_link = std::move(*share_link);
  TRY_ASSIGN(manage_link, read_text(obj, "manage_link"));
  r.manage_link = std::move(*manage_link);
  TRY_ASSIGN(days, read_days(obj, "expiry_days"));
  r.expiry_days = *days;
  // A missing list leaves `uploads` empty and is left for judge_presign to count; a null or
  // another type is an error here.
  if (auto it = obj.find("uploads"); it != obj.end()) {
    if (!it->is_array()) return Error::message("\"uploads\" is not a list");
    size_t i = 0;
    for (const auto& slot : *it) {
      // Raised first, so the messages count places from 1.
      ++i;
      if (!slot.is_object()) return Error::message("upload place " + std::to_string(i) + " is not an object");
      auto url = slot.find("presigned_url");
      if (url == slot.end()) return Error::message("upload place " + std::to_string(i) + " has no \"presigned_url\"");
      if (!url->is_string()) {
        return Error::message("\"presigned_url\" of upload place " + std::to_string(i) + " is not a string");
      }
      r.uploads.push_back(PresignUpload{url->get<std::string>()});
    }
  }
  return r;
}

// Reads like the presign answer, but has no nested records, hence the empty second set of watched
// names.
Result<FinalizeResponse> parse_finalize_response(std::string_view body) {
  TRY_ASSIGN(
      p, parse_object(body, {"success", "error", "share_link", "share_url", "manage_link", "upload_url", "expiry_days"},
                      {}));
  const json& obj = *p;
  FinalizeResponse r;
  TRY_ASSIGN(success, read_success(obj));
  r.success = *success;
  TRY_ASSIGN(error, read_text(obj, "error"));
  r.error = std::move(*error);
  TRY_ASSIGN(share_link, read_text(obj, "share_link"));
  r.share_link = std::move(*share_link);
  TRY_ASSIGN(share_url, read_text(obj, "share_url"));
  r.share_url = std::move(*share_url);
  TRY_ASSIGN(manage_link, read_text(obj, "manage_link"));
  r.manage_link = std::move(*manage_link);
  TRY_ASSIGN(upload_url, read_text(obj, "upload_url"));
  r.upload_url = std::move(*upload_url);
  TRY_ASSIGN(days, read_days(obj, "expiry_days"));
  r.expiry_days = *days;
  return r;
}

std::optional<std::string> rate_limit_message(long status, const std::optional<std::string>& retry_after) {
  if (status != 429) return std::nullopt;
  std::string text = "The share service is rate limiting uploads.";
  std::optional<uint64_t> secs;
  // A field that is no plain number, such as the date form HTTP also allows, leaves `secs` empty
  // and leads to the general wording.
  if (retry_after && visible_ascii_or_tab(*retry_after)) secs = parse_u64(trim_unicode(*retry_after));
  if (!secs) {
    text += " Try again in a few minutes.";
  } else if (*secs <= 89) {
    // Waits below five seconds are shown as 5, so "0" never reads as zero seconds.
    text += " Try again in about " + std::to_string(std::max<uint64_t>(*secs, 5)) + " seconds.";
  } else {
    // Rounds up without adding to `secs`, which could overflow for a huge value. 90 gives 1 + 1 =
    // 2, 120 gives 2 and 121 gives 3; as 90 is the smallest value to get here, the plural fits.
    const uint64_t minutes = *secs / 60 + (*secs % 60 != 0 ? 1 : 0);
    text += " Try again in about " + std::to_string(minutes) + " minutes.";
  }
  return text;
}

std::string presign_refusal(const std::optional<std::string>& error) {
  return error ? *error : std::string("the share service refused the upload");
}

std::string finalize_refusal(const std::optional<std::string>& error) {
  return error ? *error : std::string("the share service could not finish the upload");
}

Result<std::string> require_upload_token(const std::optional<std::string>& token) {
  if (!token) return Error::message("the share service did not say where to finish the upload");
  return *token;
}

Result<std::string> require_share_link(const std::optional<std::string>& link) {
  if (!link) return Error::message(NO_LINK);
  return *link;
}

// On success the caller may rely on an upload token being present and on exactly `file_count`
// upload places.
Result<PresignResponse> judge_presign(const HttpResponse& resp, size_t file_count) {
  // Only a 429 is judged by its status: any other answer is judged by its body.
  if (auto limited = rate_limit_message(resp.status, resp.header("Retry-After"))) return Error::message(*limited);
  TRY_ASSIGN(body, answer_body(resp));
  auto parsed = parse_presign_response(*body);
  if (!parsed) return Error::message(UNREADABLE_ANSWER + parsed.error().text());
  // Comes before the count, because a refusal usually offers no places and its own reason would be
  // hidden behind a mismatch.
  if (!parsed->success) return Error::message(presign_refusal(parsed->error));
  if (parsed->uploads.size() != file_count) {
    return Error::message("the share service offered " + std::to_string(parsed->uploads.size()) + " places for " +
                          std::to_string(file_count) + " files");
  }
  // Only checks for presence; the token itself travels on inside the returned record.
  if (auto token = require_upload_token(parsed->upload_token); !token) return token.error();
  return std::move(*parsed);
}

Result<void> judge_upload(const HttpResponse& resp, std::string_view path) {
  // The status alone decides here, and the body is not read.
  if (resp.status >= 200 && resp.status <= 299) return Ok();
  // The message names the file without its folders; a path that has no final component is shown
  // whole.
  const std::string name = final_component(path).value_or(std::string(path));
  return Error::message("upload of " + name + " failed (" + status_text(resp.status) + ")");
}

std::optional<std::string> link_or_absolute(const std::optional<std::string>& preferred,
                                            const std::optional<std::string>& other, const std::string& base) {
  // Returned untouched, so it may still be relative. judge_finalize therefore passes the result
  // through absolute_link as well.
  if (preferred) return preferred;
  if (!other) return std::nullopt;
  if (other->size() >= 4 && other->compare(0, 4, "http") == 0) return other;
  // A link of another scheme is not the service's relative link: it stays as
  // it is (and is then refused as no web address).
  if (has_scheme(*other)) return other;
  // A relative link belongs to the service: it is expected to begin with "/";
  // one that does not still gets its "/", so it can never name another host.
  if (!other->empty() && other->front() == '/') return base + *other;
  // Without the added "/" a link such as ".b" would lengthen the host name at the end of `base`.
  // An empty link becomes `base` with a "/" after it.
  return base + "/" + *other;
}

namespace {

// A link as it is when it names its scheme, else the service's own relative
// link made absolute.
std::string absolute_link(const std::string& link, const std::string& base) {
  // Ignores case, unlike the check in link_or_absolute.
  if (starts_with_ascii_nocase(link, "http")) return link;
  // The dereference holds because link_or_absolute gives none only when both links are absent, and
  // `link` is passed here.
  return *link_or_absolute(std::nullopt, link, base);
}

}  // namespace

std::string short_code_of(std::string_view url) {
  const size_t slash = url.rfind('/');
  // A link ending in "/" gives an empty code; a query after the last "/" stays part of it.
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// `presign` must be the answer to the same share: its link, expiry and manage link fill in what
// the finalize answer leaves out.
Result<ShareOutcome> judge_finalize(const HttpResponse& resp, const PresignResponse& presign, const std::string& base) {
  if (auto limited = rate_limit_message(resp.status, resp.header("Retry-After"))) return Error::message(*limited);
  TRY_ASSIGN(body, answer_body(resp));
  auto parsed = parse_finalize_response(*body);
  if (!parsed) return Error::message(UNREADABLE_ANSWER + parsed.error().text());
  const FinalizeResponse& fin = *parsed;
  if (!fin.success) return Error::message(finalize_refusal(fin.error));

  ShareOutcome out;
  // The order is the finalize answer's share_link, then its share_url, then the link from the
  // presign answer.
  auto link = link_or_absolute(fin.share_link, fin.share_url, base);
  if (!link) link = presign.share_link;
  TRY_ASSIGN(url, require_share_link(link));
  // A link is shown, stored and opened only as a web address with a host: a
  // relative one (whichever answer it came from) is the service's own.
  out.url = absolute_link(*url, base);
  // Checked on the absolute form, since a relative link has no host of its own yet.
  if (!core::is_web_link(out.url)) return Error::message(NO_LINK);
  out.short_code = short_code_of(out.url);

  // A value in the finalize answer wins even when it is 0: with 0 there and 7 in the presign
  // answer, no expiry is set.
  const std::optional<int64_t> days = fin.expiry_days ? fin.expiry_days : presign.expiry_days;
  if (days && *days >= 1) out.expires_at = expiry_timestamp(*days);

  auto manage = link_or_absolute(fin.manage_link, fin.upload_url, base);
  if (!manage) manage = presign.manage_link;
  if (manage) {
    std::string absolute = absolute_link(*manage, base);
    // A manage link that fails the check is dropped without an error, as the share itself is
    // already complete.
    if (core::is_web_link(absolute)) out.manage_url = std::move(absolute);
  }
  return out;
}

std::string expiry_timestamp_at(int64_t now_unix, int64_t days) {
  using namespace std::chrono;
  // Far-off days are held at the last day a four-digit year can name.
  constexpr int64_t LAST_SECOND = 253402300799;  // 9999-12-31T23:59:59Z
  // A clock before 1970 counts as 1970, which keeps the subtraction and the divisions below in
  // range.
  int64_t at = now_unix < 0 ? 0 : now_unix;
  // Compares whole days left before multiplying, so even INT64_MAX days cannot overflow. The lower
  // bound works the same way and stops at 1970.
  if (days > (LAST_SECOND - at) / 86400)
    at = LAST_SECOND;
  else if (days < -(at / 86400))
    at = 0;
  else
    at += days * 86400;
  // The floor drops the time of day. From 1700000000 (2023-11-14, 22:13:20 UTC) one day gives
  // 1700086400, written as 2023-11-15T00:00:00+00:00.
  const year_month_day ymd{floor<std::chrono::days>(sys_seconds{seconds{at}})};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string expiry_timestamp(int64_t days) { return expiry_timestamp_at(now_unix(), days); }

}  // namespace tessiva::app::share
