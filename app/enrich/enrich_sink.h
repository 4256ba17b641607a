// The per-item event context of enrichment work (EnrichSink), the stage clock
// of one description, and the live events of an item being understood:
// "enrich:stage", "enrich:stream" and "enrich:scene". Emitting is fire and
// forget: no emitter returns an error or stops the work reporting through it.
// The run's own events ("enrich:progress", "enrich:done", "enrich:videofaces")
// live in events.h. A run's events pass through its DeferringSink, which holds
// them back while the run's finished items are not stored yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/app_state.h"

namespace tessiva::app {

inline constexpr const char* EVENT_ENRICH_STAGE = "enrich:stage";
inline constexpr const char* EVENT_ENRICH_STREAM = "enrich:stream";
inline constexpr const char* EVENT_ENRICH_SCENE = "enrich:scene";

// The stop text of every enrichment step that honours the cancel flag; callers
// recognise cancellation by this exact text.
using platform::CANCELLED_BY_OPERATOR;

// One per item being understood. A run (or one understand_one call) builds a
// base sink with an empty item id and its cancel flag; each item's sink comes
// from for_item and shares that flag, so setting it reaches every holder at
// once. Copyable; any thread.
struct EnrichSink {
  AppHandle app;        // where events go (shared with the application)
  std::string item_id;  // the item every event carries; empty in a base sink
  CancelFlag cancel;    // the owning run's flag, shared
  // A second flag that also stops the steps: an item road runs under a flag of
  // its own (set on its time limit) and sees its run's cancel at once through
  // this one, without waiting for the run to pass the cancel on.
  CancelFlag also_cancel = nullptr;

  // A sink for `item_id` with the base's handle and the base's flag (shared).
  static EnrichSink for_item(const EnrichSink& base, std::string item_id);
  // True once either flag is set (atomic reads; false without flags). The
  // emitters never look at it: steps test it and stop with
  // CANCELLED_BY_OPERATOR themselves.
  bool is_cancelled() const;
};

// Times the stages of one description. `sink` may be null (a description run
// without events); the clock does not own it.
struct StageClock {
  const EnrichSink* sink = nullptr;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// ---- Payloads, written compactly with their keys in this order
struct EnrichStage {
  std::string id;
  std::string label;
  uint64_t prev_ms = 0;  // whole milliseconds the previous stage took
};
struct EnrichStream {
  std::string id;
  std::string delta;  // the next piece of model or speech text, never empty
};
struct EnrichScene {
  std::string id;
  uint64_t index = 0;                   // ordinal among the frames being described, from 1
  uint64_t total = 0;                   // frames extracted from the video
  uint64_t skipped = 0;                 // frames passed over as the same shot so far
  double ts_secs = 0;                   // the frame's time in the video
  std::optional<double> duration_secs;  // the video's length; null when unknown
};
std::string to_json(const EnrichStage& v);
std::string to_json(const EnrichStream& v);
std::string to_json(const EnrichScene& v);

// ---- Holding a run's events until its finished items are stored
// Every event of a run and of its roads goes through one DeferringSink. While
// the run holds finished items whose writes are not made yet, each event waits
// in order behind them; once the run has stored them it lets the waiting
// events out. So the page never hears that an item is done before the catalog
// has it, and the events keep the queue's order across threads: emitting and
// letting out take the same lock. With nothing held an event passes at once.
// Any thread.
class DeferringSink {
 public:
  explicit DeferringSink(std::shared_ptr<platform::EventBus> out) : out_(std::move(out)) {}

  // Passes the event to the page, or queues it behind the held items.
  void emit(const std::string& name, const std::string& payload);
  // Queues a finished item's own event (its "done"): the item is held from
  // now on, and every later event waits behind it.
  void hold(const std::string& name, const std::string& payload);
  // After the run stored the first `stored` held items, in order: their
  // events and those queued behind them, up to the next held item's own
  // event, go out in order. With `give_up_rest` the other held items are
  // given up: their events, everything queued behind them and every later
  // event are dropped (the run stops; its closing events go to the page
  // directly). With `silently` the released events are dropped instead of
  // sent: the page was already told the run is over (a cancel says so at
  // once), and a late "enrich:progress" would show it running again.
  void release(size_t stored, bool give_up_rest = false, bool silently = false);
  // Held items whose own events went out, since the sink was made.
  uint64_t released() const;

 private:
  struct Queued {
    std::string name;
    std::string payload;
    bool item = false;  // a held item's own event
  };
  std::shared_ptr<platform::EventBus> out_;
  mutable std::mutex mu_;     // guards every field below, and orders the sends to out_
  std::deque<Queued> queue_;  // starts with the first held item's own event whenever anything is held
  size_t held_ = 0;
  uint64_t released_ = 0;
  bool closed_ = false;  // the run gave up: nothing more goes out through here
};

// A bus whose every event goes into `sink`: what a run hands its roads as
// AppHandle::events. The bus keeps the sink alive, so a road left running
// after its run still emits somewhere safe.
std::shared_ptr<platform::EventBus> bus_into(std::shared_ptr<DeferringSink> sink);

// ---- Emitters. Any thread (the task understanding the item).
// Takes the time since the clock's start (whole ms, 0 if the clock went back),
// restarts the clock, appends "stage: {label} (previous took {ms} ms)" to the
// application log (also without a sink), then, with a sink, writes
// "enrich: [{item id}] {label} (previous stage {ms} ms)" to standard error and
// emits "enrich:stage".
void emit_enrich_stage(StageClock& clock, std::string_view label);
// Emits "enrich:stream" with the delta exactly as given; an empty delta emits
// nothing.
void emit_enrich_stream(const EnrichSink& sink, std::string_view delta);
// Emits "enrich:scene" with the values as given.
void emit_enrich_scene(const EnrichSink& sink, uint64_t index, uint64_t total, uint64_t skipped, double ts_secs,
                       std::optional<double> duration_secs);

}  // namespace tessiva::app
