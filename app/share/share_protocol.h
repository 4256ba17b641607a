// The wire side of a share: the share service's addresses, the presign and
// finalize bodies, the records of its answers and how each answer is judged,
// the words of every refusal, MIME types, the expiry stamp and how the answers'
// links become the share's link and manage link. All pure (the expiry stamp
// reads the clock); the upload run that drives the exchanges is share_upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/http_client.h"
#include "app/config/assets.h"
#include "core/result.h"

namespace tessiva::app::share {

// ---- The service
// Used when TESSIVA_SHARE_URL is unset: a reserved name that never resolves.
inline constexpr const char* DEFAULT_SHARE_SERVICE_BASE = config::DEFAULT_SHARE_SERVICE_BASE;
inline constexpr const char* PRESIGN_PATH = "/api/upload-presign";
inline constexpr const char* FINALIZE_PATH = "/api/upload-finalize";
// The service's base address without a trailing "/": TESSIVA_SHARE_URL, else
// the default; the page is told the same address. Any thread.
std::string share_service_base();

// ---- Texts
inline constexpr const char* DEFAULT_DESCRIPTION = "Shared from Tessiva";
inline constexpr const char* NO_LINK = "the share service did not return a link";
inline constexpr const char* UNREADABLE_ANSWER = "the share service gave an unreadable answer: ";
// Answers are small records; a longer body is not one.
inline constexpr size_t ANSWER_MAX_BYTES = 4 << 20;

// ---- Records
// One file as the presign request lists it.
struct ShareFile {
  std::string name;   // final path component, "file" when there is none
  uint64_t size = 0;  // bytes when listed; 0 when the file could not be examined
  std::string mime;
};

struct PresignUpload {
  std::string presigned_url;
};

struct PresignResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> upload_token;
  std::optional<std::string> share_link;
  std::optional<std::string> manage_link;
  std::optional<int64_t> expiry_days;
  std::vector<PresignUpload> uploads;
};

struct FinalizeResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> share_link;
  std::optional<std::string> share_url;
  std::optional<std::string> manage_link;
  std::optional<std::string> upload_url;
  std::optional<int64_t> expiry_days;
};

// What a finished share hands on: its link, the code at the link's end, the
// expiry stamp and the manage link.
struct ShareOutcome {
  std::string url;
  std::string short_code;
  std::optional<std::string> expires_at;
  std::optional<std::string> manage_url;
};

// ---- Building requests
// The MIME type sent for a file, by its extension without ASCII case.
std::string mime_for_path(std::string_view path);
// The final component of a path: none for a path ending in ".." or without
// any component ("/", "").
std::optional<std::string> final_component(std::string_view path);
// The presign body as compact JSON, members in byte order of their keys.
std::string presign_body(const std::vector<ShareFile>& files, const std::optional<std::string>& password,
                         const std::optional<std::string>& api_key, const std::optional<std::string>& note);
// {"upload_token": token}.
std::string finalize_body(const std::string& token);

// ---- Reading answers
// The answer records from a body; a body that is not the record (not JSON, a
// wrong type, a repeated member, a slot without its address) gives the reason
// as the error, to follow UNREADABLE_ANSWER.
Result<PresignResponse> parse_presign_response(std::string_view body);
Result<FinalizeResponse> parse_finalize_response(std::string_view body);

// The rate-limit text of a 429 answer (read from its Retry-After field), or
// none for any other status.
std::optional<std::string> rate_limit_message(long status, const std::optional<std::string>& retry_after);
std::string presign_refusal(const std::optional<std::string>& error);
std::string finalize_refusal(const std::optional<std::string>& error);
Result<std::string> require_upload_token(const std::optional<std::string>& token);
Result<std::string> require_share_link(const std::optional<std::string>& link);

// ---- Judging answers (the steps after a request got an answer)
// The presign answer, checked against the number of files listed.
Result<PresignResponse> judge_presign(const HttpResponse& resp, size_t file_count);
// "upload of {name} failed ({status})" for a status outside 200..299.
Result<void> judge_upload(const HttpResponse& resp, std::string_view path);
// The finalize answer and the presign answer kept from before, as the share's
// outcome. The link is made absolute against `base` and must be a web address
// with a host; a manage link that is none is left out.
Result<ShareOutcome> judge_finalize(const HttpResponse& resp, const PresignResponse& presign, const std::string& base);

// ---- Links and dates
// `preferred` as it is when present; else `other` as it is when it begins
// "http"; else `other` joined to `base`; none when both are absent.
std::optional<std::string> link_or_absolute(const std::optional<std::string>& preferred,
                                            const std::optional<std::string>& other, const std::string& base);
// The piece of a link after its last "/" (the whole link when it has none).
std::string short_code_of(std::string_view url);
// Midnight UTC of the day `days` from now: "YYYY-MM-DDT00:00:00+00:00".
std::string expiry_timestamp(int64_t days);
// The same for a given moment (Unix seconds), for tests.
std::string expiry_timestamp_at(int64_t now_unix, int64_t days);

}  // namespace tessiva::app::share
