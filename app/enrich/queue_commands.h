// The enrichment queue's small commands: re-queueing a folder, retrying failed
// items, cancelling the run, the counts shown after a reset and the measured
// seconds per photo.
#pragma once

#include <optional>
#include <string_view>

#include "app/runtime/dispatch.h"

namespace tessiva::app {

inline constexpr const char* META_SECS_PER_PHOTO = "perf.secs_per_photo";

// A stored seconds-per-photo text -> the number when it parses whole (no blanks)
// and is finite and above 0.
std::optional<double> parse_secs_per_photo(std::string_view text);

// reprocess_folder, retry_failed, cancel_enrichment, reset_counts, secs_per_photo.
void register_enrich_queue_commands(CommandRegistry& r);

}  // namespace tessiva::app
