// The enrichment run: the background worker that understands every pending
// item (images, then videos, then audio), records failures, reports progress
// and measures the seconds per photo; the start_enrichment command that starts
// it; and understand_one, which runs one item's road on request. The road
// itself lives in item_road.h; cancel_enrichment in queue_commands.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/enrich/item_road.h"
#include "app/runtime/dispatch.h"

namespace tessiva::app {

// Row limit of each of the three queue queries of a run's snapshot.
inline constexpr int64_t PENDING_BATCH_LIMIT = 1'000'000;

// The per-item time limits of a run.
struct ItemTimeLimits {
  std::chrono::milliseconds video{std::chrono::seconds(VIDEO_ITEM_TIMEOUT_SECS)};
  std::chrono::milliseconds other{std::chrono::seconds(ITEM_TIMEOUT_SECS)};
  std::chrono::milliseconds of(core::MediaKind k) const { return k == core::MediaKind::Video ? video : other; }
};

// How a run stores its finished items: a few together in one transaction,
// each item's events held back until its write is committed. The group is
// written when it holds `max_items`, when its first item has waited
// `max_age` (also while the next item is still being worked on), before a
// video or audio item starts, and when the run stops or ends.
struct DoneGrouping {
  size_t max_items = 8;
  std::chrono::milliseconds max_age{150};
};

// What a run owns for its whole life.
struct RunInputs {
  RoadContext road;         // paths, engine URLs and the run's own HTTP client
  CancelFlag cancel;        // made fresh for this run; cancel_enrichment sets it
  uint64_t run_number = 0;  // enrich_generation right after this run's start
  ItemTimeLimits limits;
  DoneGrouping grouping;
};

// The run. Opens its catalog (a failure: one "enrich:progress" whose caption is
// "catalog open failed: {error}", then the end), snapshots the queue, and
// works through it one item at a time under the item limits, emitting
// "enrich:progress" before and after each item. A failure is recorded on the
// item (an engine failure without counting an attempt); a cancel leaves the
// current item untouched and ends the loop. Results and failures are stored
// in groups (DoneGrouping); every event of the run and its roads waits until
// the items before it are committed, so an item announced done is stored. A
// catalog write that fails (an item's result or its failure) stops the run:
// the items before it in its group are kept and announced, it and the rest
// keep their previous state and are not announced; then one
// "enrich:progress" without an item whose caption names the failure ("the
// disk is full: …" for a full disk), a log line, and "enrich:done" counting
// only the items announced. Afterwards it stores the seconds
// per photo, and only while enrich_generation still holds its run number
// emits "enrich:done" and clears enrich_running. At most one run works at a
// time: a run waits for an earlier one to let go first. Blocks the calling
// thread for the whole run (a command-pool task); never fails outward.
void run_enrichment_worker(RunInputs in);

// The value stored under "perf.secs_per_photo" after a run that measured
// `measured` seconds per photo, given the stored text (absent, unreadable or
// not above 0: the measurement alone; otherwise 0.6 × measured + 0.4 × old),
// with exactly three decimals. Pure.
std::string next_secs_per_photo(double measured, const std::optional<std::string>& stored);

// start_enrichment and understand_one.
void register_enrich_run_commands(CommandRegistry& r);

}  // namespace tessiva::app
