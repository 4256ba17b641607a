// The share upload: lists the chosen files, keeps a share within its limits,
// asks the service for upload addresses, streams each file in turn with
// throttled progress events and the share's cancel flag, then finalizes the
// share and hands back its links. It never touches the catalog: which paths may
// be shared, and remembering the result, belong to the share command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/host.h"
#include "app/runtime/app_state.h"
#include "app/share/share_protocol.h"
#include "core/result.h"

namespace tessiva::app::share {

// ---- Limits of one share (the service's answers play no part in them)
inline constexpr uint64_t SHARE_MAX_FILES = 50;
inline constexpr uint64_t SHARE_MAX_BYTES = 1'073'741'824;
inline constexpr uint64_t SHARE_KEY_MAX_FILES = 500;
inline constexpr uint64_t SHARE_KEY_MAX_BYTES = 10'737'418'240;
// The most bytes a file body hands to the HTTP client at a time.
inline constexpr size_t SHARE_CHUNK_BYTES = 4096;
// The least time between two progress events of one file body.
inline constexpr std::chrono::milliseconds SHARE_PROGRESS_INTERVAL{200};

inline constexpr const char* EVENT_SHARE_PROGRESS = "share:progress";
inline constexpr const char* SHARE_CANCELLED = "share cancelled";
inline constexpr const char* NOTHING_SELECTED = "nothing was selected to share";

// Time limits of the service's requests. A request that runs out fails with the
// text of its step; a cancel is seen within a poll interval during an upload,
// and within about a second during the presign and finalize exchanges.
struct ShareTimeouts {
  std::chrono::milliseconds connect{30'000};
  // Abandoned when not one byte moves for this long (a stalled upload, or an
  // answer that never comes).
  std::chrono::seconds stall{60};
};

// What one share needs, moved into the run.
struct ShareRequest {
  std::shared_ptr<platform::EventBus> events;  // "share:progress" goes here; may be null
  std::optional<std::string> password;         // as the user typed it
  std::optional<std::string> api_key;          // the user's key, only when not blank
  std::optional<std::string> note;             // as the user typed it
  std::vector<std::string> paths;              // in the user's order, duplicates kept
  CancelFlag cancel = new_cancel_flag();
  std::string service_base = share_service_base();
  ShareTimeouts timeouts;
};

// ---- The run
// Runs the whole share on the calling thread (a command task): the outcome, or
// the first failure's text, shown verbatim ("nothing was selected to share",
// "share over limit|files|max_files|bytes|max_bytes", "share cancelled", the
// service's refusals...). No request is repeated and nothing uploaded is
// withdrawn after a failure. Any thread but the GTK thread.
Result<ShareOutcome> upload_bundle(ShareRequest req);

// ---- Pieces, exposed for tests
// One ShareFile per path, in order, and the byte total.
std::vector<ShareFile> list_share_files(const std::vector<std::string>& paths, uint64_t* total_bytes);
// None when the listing fits the limits (with the key's limits when one is
// given), else the over-limit text.
std::optional<std::string> over_limit_text(size_t files, uint64_t bytes, bool with_key);
// {"sent":…,"total":…}, emitted as "share:progress"; a failed emission is ignored.
void emit_share_progress(platform::EventBus* events, uint64_t sent, uint64_t total);

}  // namespace tessiva::app::share
