// The enrichment run, start_enrichment and understand_one.
#include "app/enrich/enrich_run.h"

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "app/base/applog.h"
#include "app/base/clock.h"
#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "app/engine/engine.h"
#include "app/enrich/caption_clean.h"
#include "app/enrich/enrich_sink.h"
#include "app/enrich/events.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/queue_commands.h"
#include "app/library/media_card.h"
#include "app/people/subject_match.h"
#include "app/people/verify_faces.h"

namespace tessiva::app {

std::string next_secs_per_photo(double measured, const std::optional<std::string>& stored) {
  double value = measured;
  if (stored) {
    if (auto old = parse_secs_per_photo(*stored)) value = 0.6 * measured + 0.4 * *old;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  return buf;
}

namespace {

constexpr const char* NO_SCENES = "no scenes detected";
// Photos whose model pictures are read while the run works on an earlier item.
constexpr size_t READ_AHEAD_PHOTOS = 2;
constexpr const char* NO_SPEECH = "no speech detected";

// The "enrich:progress" fields an item carries in both of its events. A
// photo's EXIF facts are read here once and handed to its road too.
EnrichProgress item_progress(const core::MediaFile& item, uint64_t total, std::optional<PhotoMetadata>& exif) {
  EnrichProgress p;
  p.total = total;
  p.id = item.id;
  p.path = item.path;
  p.filename = item.filename;
  p.kind = core::to_text(item.kind);
  std::optional<int64_t> captured = item.created_unix ? item.created_unix : item.modified_unix;
  if (item.kind == core::MediaKind::Image) {
    exif = read_exif_metadata(item.path);
    const PhotoMetadata& meta = *exif;
    if (meta.latitude && meta.longitude) p.gps = std::array<double, 2>{*meta.latitude, *meta.longitude};
    if (meta.captured_unix) captured = meta.captured_unix;
  }
  p.captured = captured;
  return p;
}

// What the run shows for an understood item.
std::optional<std::string> caption_of(core::MediaKind kind, const ItemDescription& d) {
  switch (kind) {
    case core::MediaKind::Image: return d.description;
    case core::MediaKind::Video:
      return caption_preview(d.description ? *d.description : NO_SCENES, CAPTION_PREVIEW_CHARS);
    case core::MediaKind::Audio:
      return caption_preview(d.transcript ? *d.transcript : NO_SPEECH, CAPTION_PREVIEW_CHARS);
  }
  return std::nullopt;
}

// Every failure an item records is in the log too, whichever road it took.
void log_item_failure(const std::string& path, const std::string& error) {
  applog::append_line("item: FAILED - " + path + " - " + error);
}

// Stores a failure on the item: an engine or connection failure leaves its
// attempts alone, so the next run tries again however often they failed. A
// failed write leaves the row as it was and is returned: the run cannot go on
// without it.
Result<void> record_item_failure(core::Catalog& cat, const core::MediaFile& item, const ItemError& e,
                                 int64_t item_time) {
  log_item_failure(item.path, e.text);
  if (!counts_attempt(e.kind)) return cat.mark_error(item.id, e.text, item_time);
  return cat.record_failure(item.id, e.text, item_time);
}

// After the last item the vision model checks the faces still waiting for
// review, then, unless the run was cancelled meanwhile, the known subjects are
// propagated to the faces found.
void run_after_run_people_steps(const RunInputs& in) {
  if (in.cancel->load()) return;
  // The vision model looks again at the faces still waiting for review; a
  // failure only means they wait for the next run.
  auto checked =
      verify_faces_pass(in.road.app, in.road.db_path, in.road.thumbs_dir, *in.road.http, in.road.vision_url, in.cancel);
  if (!checked) {
    applog::stderr_line("enrich: face verification failed: " + checked.error().text());
  } else if (checked->rejected > 0) {
    applog::stderr_line("enrich: face check dismissed " + std::to_string(checked->rejected) + " of " +
                        std::to_string(checked->checked) + " detections");
  }
  if (in.cancel->load()) return;
  auto tagged =
      repropagate_all_in(in.road.db_path.string(), *in.road.http, in.road.embed_url, &in.road.state->runtime->compute());
  if (!tagged) applog::stderr_line("enrich: repropagate_all_in failed: " + tagged.error().text());
}

// A finished item whose write waits in the run's group: what it was
// understood as, or the failure to record on it.
struct HeldItem {
  core::MediaFile item;
  int64_t item_time = 0;
  std::optional<UnderstoodItem> understood;
  std::optional<ItemError> failure;
};

// The run's finished items that are not stored yet, in queue order, and the
// sink that holds every event of the run behind them. Only the run's thread
// uses it; the roads only emit into the sink.
class DoneGroup {
 public:
  // `announced` says whether the run still speaks to the page: after a
  // cancel the page has its "enrich:done" already, so what is stored from
  // then on is stored without a word.
  DoneGroup(core::Catalog& cat, std::shared_ptr<DeferringSink> sink, DoneGrouping limits,
            std::function<bool()> announced)
      : cat_(cat), sink_(std::move(sink)), limits_(limits), announced_(std::move(announced)) {}

  // Holds a finished item and its "done" event.
  void add(HeldItem held, const EnrichProgress& done_event) {
    if (items_.empty()) first_at_ = std::chrono::steady_clock::now();
    items_.push_back(std::move(held));
    sink_->hold(EVENT_ENRICH_PROGRESS, to_json(done_event));
  }

  // Whether the group is to be written now: full, or its first item has
  // waited long enough.
  bool due() const {
    if (items_.empty()) return false;
    return items_.size() >= limits_.max_items || std::chrono::steady_clock::now() - first_at_ >= limits_.max_age;
  }

  // Writes every held item in one transaction, each item a savepoint of its
  // own, commits, and only then lets their events out. When the catalog
  // refuses an item the items before it are committed and announced; it and
  // the ones after it keep their previous state, nothing of them is
  // announced, and the refusal's text is returned.
  std::optional<std::string> write() {
    if (items_.empty()) return std::nullopt;
    size_t stored = 0;
    std::optional<Error> refused;
    {
      auto tx = cat_.begin_write();
      if (!tx) refused = tx.error();
      for (size_t i = 0; tx && i < items_.size(); ++i) {
        if (auto r = store(items_[i]); !r) {
          refused = r.error();
          break;
        }
        ++stored;
      }
      if (tx && stored > 0) {
        if (auto c = tx->commit(); !c) {
          if (!refused) refused = c.error();
          stored = 0;
        }
      }
    }  // a transaction left uncommitted rolls back here
    items_.clear();
    sink_->release(stored, refused.has_value(), !announced_());
    if (refused) return catalog_write_failure_text(*refused);
    return std::nullopt;
  }

 private:
  Result<void> store(const HeldItem& h) {
    if (h.understood) return write_item_understood(cat_, h.item.id, *h.understood, h.item_time);
    return record_item_failure(cat_, h.item, *h.failure, h.item_time);
  }

  core::Catalog& cat_;
  std::shared_ptr<DeferringSink> sink_;
  DoneGrouping limits_;
  std::function<bool()> announced_;
  std::vector<HeldItem> items_;
  std::chrono::steady_clock::time_point first_at_;
};

void store_secs_per_photo(const RunInputs& in, double photo_secs, uint32_t photo_count) {
  auto cat = core::Catalog::open(in.road.db_path.string());
  if (!cat) return;
  std::optional<std::string> old;
  if (auto v = cat->get_meta(META_SECS_PER_PHOTO); v) old = *v;
  const std::string value = next_secs_per_photo(photo_secs / photo_count, old);
  (void)cat->set_meta(META_SECS_PER_PHOTO, value);
}

}  // namespace

void run_enrichment_worker(RunInputs in) {
  AppState& st = *in.road.state;
  // One run works at a time; a run started right after a cancel waits here
  // until the cancelled one has let go (it does at its next look at its flag).
  std::unique_lock<std::timed_mutex> one_run(st.enrich_worker_mu);
  platform::EventBus& bus = *in.road.app.events;
  const auto current = [&] { return st.enrich_generation.load() == in.run_number; };

  std::vector<core::MediaFile> queue;
  uint64_t total = 0;
  uint64_t done = 0;
  double photo_secs = 0;
  uint32_t photo_count = 0;
  std::optional<std::string> write_failure;  // the write that stopped the run
  {
    auto cat = core::Catalog::open(in.road.db_path.string());
    if (!cat) {
      EnrichProgress p;
      p.caption = "catalog open failed: " + cat.error().text();
      (void)emit_enrich_progress(bus, std::move(p));
      if (current()) st.enrich_running.exchange(false);
      return;
    }
    // Images first, then videos, then audio; a kind whose query fails is left out.
    for (core::MediaKind kind : {core::MediaKind::Image, core::MediaKind::Video, core::MediaKind::Audio}) {
      auto batch = cat->pending_batch(kind, PENDING_BATCH_LIMIT);
      if (!batch) continue;
      for (auto& f : *batch) queue.push_back(std::move(f));
    }
    total = queue.size();
    EnrichProgress start;
    start.total = total;
    (void)emit_enrich_progress(bus, std::move(start));

    // Every event of the run and its roads goes through the sink, which holds
    // it back while finished items wait for their write.
    auto sink = std::make_shared<DeferringSink>(in.road.app.events);
    RoadContext road = in.road;
    road.app.events = bus_into(sink);
    platform::EventBus& held_bus = *road.app.events;
    DoneGroup group(*cat, sink, in.grouping, current);
    // While a road works the group is written when it is due: a full group
    // as soon as the road has started, so the write overlaps the road, and
    // one whose first item has waited long enough, so a slow photo does not
    // keep the previous one's "done" from the page. A refused write stops the
    // road.
    const auto write_when_due = [&]() -> bool {
      if (group.due()) write_failure = group.write();
      return !write_failure;
    };

    // The next photos' reads start with the current item, so they overlap
    // this item's exchange with the model (and each other); they only read,
    // and their roads still run one after another, so events and writes keep
    // the queue's order.
    std::vector<std::shared_ptr<PhotoReadAhead>> ahead(queue.size());
    size_t next_ahead = 1;  // the first item whose read was not considered yet
    for (size_t i = 0; i < queue.size(); ++i) {
      if (in.cancel->load()) break;
      const core::MediaFile& item = queue[i];
      // A video's or an audio file's live events go straight to the page, so
      // the items before it are stored first.
      if (item.kind != core::MediaKind::Image) {
        write_failure = group.write();
        if (write_failure) break;
      }
      ItemPrep prep;
      prep.ahead = std::move(ahead[i]);
      prep.caller_stores = true;
      const auto started = std::chrono::steady_clock::now();
      const int64_t item_time = now_unix();
      EnrichProgress ev = item_progress(item, total, prep.exif);
      ev.done = i;
      (void)emit_enrich_progress(held_bus, ev);
      for (; next_ahead < queue.size() && next_ahead <= i + READ_AHEAD_PHOTOS; ++next_ahead) {
        if (queue[next_ahead].kind == core::MediaKind::Image) {
          ahead[next_ahead] = read_photo_ahead(road, queue[next_ahead], in.cancel);
        }
      }

      auto outcome = understand_item_limited(road, item, item_time, std::nullopt, in.limits.of(item.kind), in.cancel,
                                             prep, write_when_due);
      if (write_failure) break;  // the group before this item was refused: this one is given up too
      if (!outcome && outcome.error().kind == FailureKind::Cancelled) break;  // the item stays as it was
      HeldItem held{item, item_time, std::nullopt, std::nullopt};
      if (outcome) {
        ev.caption = caption_of(item.kind, outcome->description);
        held.understood = std::move(*outcome);
      } else if (outcome.error().kind == FailureKind::Storage) {
        // The item's result could not be kept: every later item would fare
        // the same, so the run stops here (after storing what came before)
        // and says why.
        write_failure = group.write();
        if (!write_failure) write_failure = outcome.error().text;
        break;
      } else {
        if (outcome.error().kind == FailureKind::TimedOut) applog::append_line("item: TIMED OUT - " + item.filename);
        held.failure = outcome.error();
      }
      if (item.kind == core::MediaKind::Image) {
        photo_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ++photo_count;
      }
      ev.done = i + 1;
      // A full group is written as the next road starts, beside it.
      group.add(std::move(held), ev);
    }
    // A cancel, the end of the queue: what is finished is stored and announced.
    if (!write_failure) write_failure = group.write();
    done = sink->released();

    if (write_failure) {
      // Said once in the log and once to the page, as the run's own caption
      // (no item), before the counts of what was really stored.
      applog::stderr_line("enrich: run stopped after " + std::to_string(done) + " of " + std::to_string(total) +
                          " items: " + *write_failure);
      EnrichProgress stopped;
      stopped.done = done;
      stopped.total = total;
      stopped.caption = *write_failure;
      (void)emit_enrich_progress(bus, std::move(stopped));
    }
    if (!in.cancel->load() && !write_failure) run_after_run_people_steps(in);
    if (photo_count > 0 && !write_failure) store_secs_per_photo(in, photo_secs, photo_count);
    if (current()) (void)emit_enrich_done(bus, EnrichDone{total, done, in.cancel->load()});
  }
  if (current()) st.enrich_running.exchange(false);
}

namespace {

Result<JsonText> start_enrichment_command(AppState& st, const Args&) {
  if (st.enrich_running.exchange(true)) return Error::message("A run is already in progress.");
  const uint64_t before = st.enrich_generation.load();
  // The run's flag is made before the engine wait, so a cancel meanwhile also
  // ends a download or a server start this start is waiting for.
  CancelFlag cancel = st.renew_enrich_cancel();
  EngineNeed need;
  need.stop = cancel;
  auto urls = ensure_engine(st, need);
  if (!urls) {
    // A cancel ended the wait: the cancel already announced the run's end, so
    // this start has nothing more to report than a start that ran nothing.
    if (cancel->load()) return json_null();
    // Only this start's own flag is given back: a newer start may hold it by now.
    if (st.enrich_generation.load() == before) st.enrich_running.store(false);
    return urls.error();
  }
  // The run number is taken only when nothing happened during the engine wait:
  // a cancel meanwhile (or a newer start) means this run does not start, so
  // two workers never run on one press.
  uint64_t expected = before;
  if (!st.enrich_generation.compare_exchange_strong(expected, before + 1)) return json_null();
  RunInputs in;
  in.road = road_context(st, *urls, std::make_shared<HttpClient>());
  in.cancel = std::move(cancel);
  in.run_number = before + 1;
  st.runtime->commands().submit([in = std::move(in)]() mutable { run_enrichment_worker(std::move(in)); });
  return json_null();
}

Result<JsonText> understand_one_command(AppState& st, const Args& args) {
  const std::string& id = args.text("id");
  const std::optional<std::string>& context = args.opt_text("context");
  applog::append_line("understand_one: " + id + " requested");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(row, cat->get_media(id));
  if (!*row) return Error::message("item not found");
  const core::MediaFile item = media_file_of(**row);
  const int64_t item_time = now_unix();
  applog::append_line("understand_one: " + item.filename + " (" + core::to_text(item.kind) +
                      ") - catalog read, waiting on engine");
  auto urls = ensure_engine(st);
  if (!urls) {
    log_item_failure(item.path, urls.error().text());
    if (auto m = cat->mark_error(id, urls.error().text(), item_time); !m) return m.error();
    return urls.error();
  }
  // Nothing can cancel this command: its road gets a stop flag of its own.
  const RoadContext ctx = road_context(st, *urls, st.http);
  const auto limit = item_time_limit(item.kind);
  auto outcome = understand_item_limited(ctx, item, item_time, context, limit, nullptr);
  if (!outcome) {
    const ItemError& e = outcome.error();
    if (e.kind == FailureKind::TimedOut) {
      const std::string message = e.text + " - nothing was written for it";
      applog::append_line("understand_one: TIMED OUT on " + id);
      log_item_failure(item.path, message);
      if (auto m = cat->record_failure(id, message, item_time); !m) return m.error();
      return Error::message(message);
    }
    log_item_failure(item.path, e.text);
    auto m = !counts_attempt(e.kind) ? cat->mark_error(id, e.text, item_time)
                                     : cat->record_failure(id, e.text, item_time);
    if (!m) return m.error();
    return Error::message(e.text);
  }
  TRY_ASSIGN(fresh, cat->get_media(id));
  if (!*fresh) return Error::message("item not found");
  return json_media_card(MediaCard::from_row(std::move(**fresh)));
}

}  // namespace

void register_enrich_run_commands(CommandRegistry& r) {
  r.add("start_enrichment", &start_enrichment_command);
  r.add("understand_one", &understand_one_command);
}

}  // namespace tessiva::app
