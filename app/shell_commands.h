// The shell's own commands: the gallery page, re-queueing a
// folder, the subject names of faces and the recheck of auto-tagged faces, the
// small synchronous commands (retry failed, cancel enrichment, reset counts,
// speed, front-end errors, log folder) and the registration of every command of
// the shell's modules (these, the update check and feedback).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch.h"
#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr float RECHECK_MIN_SIMILARITY = 0.45f;
inline constexpr size_t UI_STACK_MAX_CHARS = 4000;
inline constexpr const char* META_SECS_PER_PHOTO = "perf.secs_per_photo";

// ---- The gallery filter: which catalog page a filter text selects.
struct MediaFilter {
  enum class Kind { All, Failed, Geotagged, OfKind, Album, Month, Nothing };
  Kind kind = Kind::All;
  core::MediaKind media_kind = core::MediaKind::Image;  // OfKind
  std::string album_id;                                 // Album (may be empty)
  std::string year, month;                              // Month, as given
  bool operator==(const MediaFilter&) const = default;

  static MediaFilter parse(const std::optional<std::string>& text);
};
// The rows of one page under the filter (failed and geotagged pages are always
// newest first). Nothing matches a date without "-", and no query runs.
Result<std::vector<core::MediaRow>> list_media_page(core::Catalog& cat, const MediaFilter& f, bool oldest_first,
                                                    int64_t offset, int64_t limit);

// ---- Pieces of the small commands (pure)
// A stored seconds-per-photo text → the number when it parses whole (no blanks)
// and is finite and above 0.
std::optional<double> parse_secs_per_photo(std::string_view text);
// The log lines of one front-end error: the message line, then the stack line
// when a stack is given (trimmed, CR and LF escaped, at most 4000 characters).
std::vector<std::string> ui_error_lines(std::string_view message, const std::optional<std::string>& stack);
// "\r" → "\\r", "\n" → "\\n", so one report stays one log line.
std::string escape_line_breaks(std::string_view s);
// The faces auto-tagged to a subject whose best similarity to its hand-assigned
// faces is below RECHECK_MIN_SIMILARITY, lowest first.
std::vector<std::pair<std::string, float>> recheck_faces(const std::vector<core::FaceRow>& faces);

// Adds the shell's commands and those of the update check and feedback.
void register_shell_commands(CommandRegistry& r);

}  // namespace tessiva::app
