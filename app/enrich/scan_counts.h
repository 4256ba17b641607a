// How much scanning and re-understanding is left: the counts of photos and
// videos the face scans have not covered, of items an older pipeline (or a
// retryable failure) left behind, and the command that puts those items back in
// the enrichment queue. None of them starts any work.
#pragma once

#include "app/runtime/dispatch.h"

namespace tessiva::app {

// unscanned_image_count, unscanned_video_count, outdated_count, rerun_outdated.
void register_scan_count_commands(CommandRegistry& r);

}  // namespace tessiva::app
