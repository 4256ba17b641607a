// Face verification: each unassigned, unverified face's cached crop is shown
// to the local vision model with one yes/no question. A yes marks the face
// verified; a no marks it verified and hides it; an unclear or failed answer
// leaves it to a later pass. Starting the engine is the caller's job; the
// pass only needs the vision server's address and an HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/runtime/app_state.h"
#include "core/result.h"

namespace tessiva::app {

class HttpClient;

// The question sent with each crop (558 characters).
extern const std::string_view VERIFY_FACE_PROMPT;
inline constexpr int64_t VERIFY_MAX_TOKENS = 5;
inline constexpr std::chrono::seconds VERIFY_TIME_LIMIT{120};
inline constexpr const char* EVENT_FACES_VERIFY = "faces:verify";

enum class Verdict { Yes, No, None };

// The counts of one pass: faces that got a yes or no written, and the nos.
struct VerifyFacesResult {
  uint64_t checked = 0;
  uint64_t rejected = 0;
  bool operator==(const VerifyFacesResult&) const = default;
};

// ---- Pure steps

// The request body for one crop: {"max_tokens":5,"messages":[{"content":
// [{"image_url":{"url":"data:image/jpeg;base64,…"},"type":"image_url"},
// {"text":VERIFY_FACE_PROMPT,"type":"text"}],"role":"user"}],"temperature":0}.
std::string verify_request_body(std::string_view jpeg);

// The verdict of a reply's text: its first word (the letters after any leading
// white space, up to the first character that is not a letter), upper-cased,
// is YES or NO; anything else ("UNKNOWN", "NONE", "CANNOT TELL", "EYES", an
// empty reply) is no verdict.
Verdict verdict_of_answer(std::string_view content);

// The verdict of a whole exchange: none unless the status is 2xx and the body
// is a JSON object whose choices[0].message.content is a string.
Verdict verdict_of_response(long status, std::string_view body);

// ---- The pass

// Asks about every face of the review queue as it stands at the start (kind
// face, no subject, not hidden, not verified; in row order), one request at a
// time to vision_base_url + "/v1/chat/completions" (120 s each). Before each
// face the cancel flag (may be empty) is read; once set, the pass returns the
// counts so far. A face without a readable crop "face-<id>.jpg" in `thumbs_dir`
// is passed over (no request, no event). Each verdict is written by one guarded
// statement that changes the face only while it is still unnamed, visible and
// unverified, so a decision the user made meanwhile stands; only a write that
// changed the row is counted. After each face asked about, "faces:verify"
// {"done","total","rejected"} goes to every window. Errors: the catalog's text
// when it cannot be opened or the queue read (nothing emitted). Blocks; a task
// thread.
Result<VerifyFacesResult> verify_faces_pass(const AppHandle& app, const std::filesystem::path& db_path,
                                            const std::filesystem::path& thumbs_dir, const HttpClient& http,
                                            const std::string& vision_base_url, const CancelFlag& cancel);

}  // namespace tessiva::app
