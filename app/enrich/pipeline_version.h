// The version of the enrichment pipeline. An item understood by an older
// version (its media.pipeline_version below this) is offered to the user to be
// understood again; raise it whenever a change to the pipeline makes earlier
// descriptions worth redoing.
#pragma once

#include <cstdint>

namespace tessiva::app {

inline constexpr int64_t PIPELINE_VERSION = 4;

}  // namespace tessiva::app
