// The indexing progress event: how many media files the walk has found so far.
#pragma once

#include <cstdint>
#include <string>

#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* EVENT_INDEX_PROGRESS = "index:progress";

struct IndexProgress {
  uint64_t found = 0;
};

std::string to_json(const IndexProgress& v);
// Any thread.
Result<void> emit_index_progress(platform::EventBus& bus, IndexProgress v);

}  // namespace tessiva::app
