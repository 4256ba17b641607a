// Sinks, the stage clock and the live item events of enrichment.
#include "app/enrich/enrich_sink.h"

#include "app/base/applog.h"
#include "app/base/json_writer.h"
#include "app/runtime/events.h"

#include <algorithm>

namespace tessiva::app {

namespace {

// Delivery problems never reach the work that reports.
void emit_quietly(const EnrichSink& sink, const char* name, std::string payload) {
  // A handle without a bus is accepted and the event is dropped, so the emitters below need no
  // check of their own.
  if (!sink.app.events) return;
  (void)emit_event(*sink.app.events, name, std::move(payload));
}

}  // namespace

void DeferringSink::emit(const std::string& name, const std::string& payload) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The check and the send share one lock, so no hold or release on another thread can slip
  // between them. The mutex is not recursive: nothing run inside this send may call back into the
  // sink on the same thread.
  if (held_ == 0) {
    out_->emit(name, payload);
    return;
  }
  // Marked false, the event follows the held item ahead of it and is not counted by release.
  queue_.push_back(Queued{name, payload, false});
}

void DeferringSink::hold(const std::string& name, const std::string& payload) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  queue_.push_back(Queued{name, payload, true});
  // Moves together with the entry's item mark, so held_ equals the number of marked entries in the
  // queue.
  ++held_;
}

void DeferringSink::release(size_t stored, bool give_up_rest, bool silently) {
  std::lock_guard lock(mu_);
  // A count above what is held is cut down, which also keeps the decrement of held_ from wrapping
  // below zero.
  stored = std::min(stored, held_);
  // The queue starts with the first held item's own event: send through the
  // last stored item's, then on up to the next held item's.
  while (!queue_.empty()) {
    // Example: with A (held), p1, B (held), p2 queued, release(1) sends A, then p1, and stops at B
    // because stored is 0 by then; B and p2 stay and held_ is 1.
    if (queue_.front().item) {
      if (stored == 0) break;
      --stored;
      --held_;
      // Counts an item even when its event is dropped silently, since the item was stored all the
      // same.
      ++released_;
    }
    if (!silently) out_->emit(queue_.front().name, queue_.front().payload);
    queue_.pop_front();
  }
  // Runs after the loop, so the events of stored items are dealt with before the rest is
  // discarded. Closing makes later emit and hold calls return early.
  if (give_up_rest) {
    queue_.clear();
    held_ = 0;
    closed_ = true;
  }
}

uint64_t DeferringSink::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::shared_ptr<platform::EventBus> bus_into(std::shared_ptr<DeferringSink> sink) {
  auto bus = std::make_shared<platform::EventBus>();
  (void)bus->subscribe([sink = std::move(sink)](const platform::Event& e) { sink->emit(e.name, e.payload_json); });
  return bus;
}

EnrichSink EnrichSink::for_item(const EnrichSink& base, std::string item_id) {
  return EnrichSink{base.app, std::move(item_id), base.cancel, base.also_cancel};
}

bool EnrichSink::is_cancelled() const {
  // A null flag counts as not set.
  return (cancel && cancel->load(std::memory_order_relaxed)) ||
         (also_cancel && also_cancel->load(std::memory_order_relaxed));
}

std::string to_json(const EnrichStage& v) {
  JsonWriter w;
  w.begin_object().key("id").str(v.id).key("label").str(v.label).key("prev_ms").u64(v.prev_ms).end_object();
  return w.take().text;
}

std::string to_json(const EnrichStream& v) {
  JsonWriter w;
  w.begin_object().key("id").str(v.id).key("delta").str(v.delta).end_object();
  return w.take().text;
}

std::string to_json(const EnrichScene& v) {
  JsonWriter w;
  w.begin_object();
  w.key("id").str(v.id);
  w.key("index").u64(v.index);
  w.key("total").u64(v.total);
  w.key("skipped").u64(v.skipped);
  w.key("ts_secs").f64(v.ts_secs);
  w.key("duration_secs").opt_f64(v.duration_secs);
  w.end_object();
  return w.take().text;
}

void emit_enrich_stage(StageClock& clock, std::string_view label) {
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - clock.started).count();
  // A negative count cast directly to unsigned would become a huge number.
  const uint64_t ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
  // Restarted before the logging and the sink check, so their cost falls into the new stage and a
  // clock without a sink is restarted too.
  clock.started = std::chrono::steady_clock::now();  // the next stage is timed from here
  applog::append_line("stage: " + std::string(label) + " (previous took " + std::to_string(ms) + " ms)");
  if (!clock.sink) return;
  const EnrichSink& sink = *clock.sink;
  applog::stderr_line("enrich: [" + sink.item_id + "] " + std::string(label) + " (previous stage " +
                      std::to_string(ms) + " ms)");
  emit_quietly(sink, EVENT_ENRICH_STAGE, to_json(EnrichStage{sink.item_id, std::string(label), ms}));
}

void emit_enrich_stream(const EnrichSink& sink, std::string_view delta) {
  if (delta.empty()) return;
  emit_quietly(sink, EVENT_ENRICH_STREAM, to_json(EnrichStream{sink.item_id, std::string(delta)}));
}

void emit_enrich_scene(const EnrichSink& sink, uint64_t index, uint64_t total, uint64_t skipped, double ts_secs,
                       std::optional<double> duration_secs) {
  emit_quietly(sink, EVENT_ENRICH_SCENE,
               to_json(EnrichScene{sink.item_id, index, total, skipped, ts_secs, duration_secs}));
}

}  // namespace tessiva::app
