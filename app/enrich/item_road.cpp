// One item's road and its time limit.
#include "app/enrich/item_road.h"

#include <exception>
#include <future>
#include <utility>

#include "app/base/applog.h"
#include "app/base/http_client.h"
#include "app/engine/embed.h"
#include "app/engine/engine.h"
#include "app/people/engine_slots.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/face_events.h"
#include "app/enrich/model_image.h"
#include "app/enrich/pipeline_version.h"
#include "app/enrich/video_faces.h"
#include "app/people/engine_slots.h"
#include "app/people/face_pass.h"
#include "app/people/people_text.h"
#include "app/people/region_pass.h"
#include "app/people/subject_match.h"
#include "core/db.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

// How often a caller waiting for a road looks at its stop flag and deadline.
constexpr std::chrono::milliseconds ROAD_POLL{20};
// After a stop, how long the road may take to reach its next check.
constexpr std::chrono::milliseconds ROAD_STOP_GRACE{2000};

std::string read_timeout_text(std::chrono::milliseconds limit) {
  return "could not read this file within " + std::to_string(limit.count() / 1000) +
         "s - if it is on a network or shared folder, that folder is not responding";
}

// Waits at most the read limit for a read running on the blocking pool. The
// read of a stalled file is left to finish (or hang) on its own thread; its
// result is dropped with the future.
template <class Future>
auto wait_read(const RoadContext& ctx, Future fut) -> std::decay_t<decltype(fut.get())> {
  if (fut.wait_for(ctx.file_read_limit) != std::future_status::ready) {
    return Error::message(read_timeout_text(ctx.file_read_limit));
  }
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return Error::message(std::string("image read panicked: ") + e.what());
  } catch (...) {
    return Error::message("image read panicked: unknown failure");
  }
}

// Reads the whole photo, decoded and upright, for its passes.
Result<DecodedImage> read_photo(const RoadContext& ctx, const core::MediaFile& item) {
  return wait_read(ctx, decode_image_task(*ctx.state, item.path));
}

// Reads only the model's JPEG of the photo, shrunk while it is decoded, or
// takes the read started ahead.
Result<ModelPhoto> read_model_photo(const RoadContext& ctx, const core::MediaFile& item, const PhotoReadAhead* ahead) {
  if (ahead && ahead->read.valid()) return wait_read(ctx, ahead->read);
  return wait_read(ctx, ctx.state->runtime->blocking().run([path = item.path, on_cpu = ctx.on_cpu] {
    return read_photo_for_model(path, on_cpu);
  }));
}

// Tags new faces with the known subjects. A step of the road: a catalog that
// refuses it fails the item (recorded, so a later run tries it again) rather
// than passing the faces off as matching nobody.
ItemResult<NewFaceTags> tag_faces(const RoadContext& ctx, const std::vector<std::string>& face_ids) {
  if (face_ids.empty()) return NewFaceTags{};
  auto cat = core::Catalog::open(ctx.db_path.string());
  auto tags = cat ? tag_new_faces(*cat, face_ids) : Result<NewFaceTags>(cat.error());
  if (!tags) return ItemError{FailureKind::Other, FACE_TAGGING_FAILED_PREFIX + tags.error().text()};
  return std::move(*tags);
}

// The face sightings of a video, reported live, then tagged once for the
// whole video and announced with their names. A failed scan only costs the
// sightings (the video is still described); a failed tagging fails the item.
// A road its caller gave up on stops the pass (ffmpeg, then the frame scan)
// through the sink's flag.
std::optional<ItemError> run_video_passes(const RoadContext& ctx, const core::MediaFile& item,
                                          const EnrichSink& sink) {
  auto sightings = scan_video_faces(*ctx.state, ctx.tools.ffmpeg.string(), ctx.db_path.string(),
                                    ctx.thumbs_dir.string(), item, &ctx.app, ChildLimits{std::nullopt, sink.cancel});
  if (!sightings) {
    applog::stderr_line("enrich: video face pass failed for " + item.id + ": " + sightings.error().text());
    return std::nullopt;
  }
  if (sightings->empty()) return std::nullopt;
  auto tags = tag_faces(ctx, sighting_face_ids(*sightings));
  if (!tags) return tags.error();
  if (ctx.app.events) (void)emit_enrich_videofaces(*ctx.app.events, videofaces_payload(item.id, *sightings, tags->names));
  return std::nullopt;
}

// The wait of one photo pass: PASS_TIMEOUT_SECS from its own start.
EngineWait pass_wait(CancelFlag stop = nullptr) {
  return EngineWait{std::chrono::steady_clock::now() + std::chrono::seconds(PASS_TIMEOUT_SECS), std::move(stop)};
}

}  // namespace

PassEngines pass_engines(const RoadContext& ctx, const CancelFlag& stop) {
  PassEngines e;
  if (auto ready = ensure_face_engine(*ctx.state, pass_wait(stop)); !ready) e.face_error = ready.error().text();
  if (!ctx.on_cpu) {
    if (auto ready = ensure_region_engine(*ctx.state, pass_wait(stop)); !ready) e.animal_error = ready.error().text();
  }
  return e;
}

std::shared_ptr<PhotoReadAhead> read_photo_ahead(const RoadContext& ctx, const core::MediaFile& item,
                                                 const CancelFlag& stop) {
  auto ahead = std::make_shared<PhotoReadAhead>();
  ahead->engines = pass_engines(ctx, stop);
  if (!ahead->engines.need_photo(ctx.on_cpu)) {
    ahead->read = ctx.state->runtime->blocking()
                      .run([path = item.path, on_cpu = ctx.on_cpu] { return read_photo_for_model(path, on_cpu); })
                      .share();
  }
  return ahead;
}

namespace {

// The log of a photo whose passes have no engine: what each pass logs when
// it fails that way.
void report_passes_without_engines(const RoadContext& ctx, const PassEngines& e) {
  const std::string limit = std::to_string(PASS_TIMEOUT_SECS) + "s";
  if (ctx.on_cpu) {
    applog::append_line("item: animal pass skipped (no GPU)");
  } else {
    applog::append_line("item: animal/region pass starting");
    if (e.animal_error == ENGINE_WAIT_EXPIRED) {
      applog::append_line("item: animal pass GAVE UP after " + limit + " - continuing without it");
    } else {
      applog::append_line("item: animal pass failed - " + e.animal_error.value_or(""));
    }
  }
  applog::append_line("item: face pass starting");
  const std::string why = e.face_error == ENGINE_WAIT_EXPIRED ? "no result within " + limit : e.face_error.value_or("");
  applog::append_line("item: FACE PASS GAVE UP - " + why + " - captioning anyway");
}

// The animals of a decoded photo (not on the CPU tier), then its faces, which
// are tagged with known subjects and announced as "enrich:faces". Either pass
// may fail or run out of time without stopping the road; a failed tagging
// fails the item.
std::optional<ItemError> run_photo_passes(const RoadContext& ctx, const core::MediaFile& item, DecodedImage image,
                                          int64_t item_time) {
  const uint64_t created = item_time < 0 ? 0 : static_cast<uint64_t>(item_time);
  const std::string db_path = ctx.db_path.string();
  const std::string limit = std::to_string(PASS_TIMEOUT_SECS) + "s";
  if (ctx.on_cpu) {
    applog::append_line("item: animal pass skipped (no GPU)");
  } else {
    applog::append_line("item: animal/region pass starting");
    // The pass consumes its picture: it gets a second reference to the same
    // pixels, the face pass keeps the photo.
    auto found = scan_item_regions(*ctx.state, db_path, item.id, DecodedImage(vips_add_ref(image.vips())), created,
                                   pass_wait());
    if (found) {
      applog::append_line("item: animal pass done, " + std::to_string(*found) + " found");
    } else if (found.error().text() == ENGINE_WAIT_EXPIRED) {
      applog::append_line("item: animal pass GAVE UP after " + limit + " - continuing without it");
    } else {
      applog::append_line("item: animal pass failed - " + found.error().text());
    }
  }
  applog::append_line("item: face pass starting");
  const uint32_t width = image.width(), height = image.height();
  auto faces = scan_item_faces(*ctx.state, db_path, ctx.thumbs_dir.string(), item.id, std::move(image), created,
                               pass_wait());
  if (!faces) {
    const std::string why = faces.error().text() == ENGINE_WAIT_EXPIRED ? "no result within " + limit
                                                                        : faces.error().text();
    applog::append_line("item: FACE PASS GAVE UP - " + why + " - captioning anyway");
    return std::nullopt;
  }
  applog::append_line("item: face detection done, " + std::to_string(faces->size()) + " face(s)");
  if (auto cat = core::Catalog::open(db_path)) {
    (void)cat->mark_faces_scanned(item.id);
  }
  std::vector<std::string> ids;
  for (const auto& f : *faces) ids.push_back(f.row.id);
  auto tags = tag_faces(ctx, ids);
  if (!tags) return tags.error();
  emit_item_faces(ctx.app, item.id, width, height, *faces, tags->names);
  return std::nullopt;
}

// Re-syncs the item's search text after its description: the people text
// is rebuilt (with the full-text row), then the search text is embedded again
// so search by meaning sees the new description and names. Failures leave the
// previous vector and are only reported.
void resync_failed(const std::string& id, const Error& e) {
  applog::stderr_line("enrich: search-text resync failed for " + id + ": " + e.text());
}

void reembed_item(const RoadContext& ctx, core::Catalog& cat, const std::string& id) {
  auto missed =
      refresh_people_text(cat, id, [&](const std::string& text) { return embed_text(*ctx.http, ctx.embed_url, text); });
  if (!missed) {
    resync_failed(id, missed.error());
    return;
  }
  if (*missed) resync_failed(id, **missed);
}

// The catalog's fields of a description.
core::ItemUnderstanding understanding_of(const ItemDescription& d) {
  return core::ItemUnderstanding{d.description,   d.transcript, d.transcript_segments, d.gps_lat, d.gps_lon,
                                 d.captured_unix, d.model};
}

// For an item its caller stores later: the people text is brought up to date
// now (its full-text row follows when the item is stored), and the search
// text the stored item will have is embedded, so the caller can store the
// vector with the item. A failure costs only the new vector and is reported
// as the re-sync's would be.
std::optional<std::vector<float>> search_vector_when_done(const RoadContext& ctx, const std::string& id,
                                                          const ItemDescription& d) {
  const auto failed = [&](const Error& e) {
    resync_failed(id, e);
    return std::nullopt;
  };
  auto cat = core::Catalog::open(ctx.db_path.string());
  if (!cat) return failed(cat.error());
  if (auto r = update_people_text(*cat, id); !r) return failed(r.error());
  auto text = cat->search_text_when_done(id, understanding_of(d));
  if (!text) return failed(text.error());
  if (!*text || trim_unicode(**text).empty()) return std::nullopt;  // gone, or nothing worth embedding
  auto vec = embed_text(*ctx.http, ctx.embed_url, **text);
  if (!vec) return failed(vec.error());
  return std::move(*vec);
}

}  // namespace

RoadContext road_context(AppState& st, const EngineUrls& urls, std::shared_ptr<HttpClient> http) {
  RoadContext c;
  c.state = &st;
  c.app = st.app;
  c.http = std::move(http);
  c.db_path = st.db_path;
  c.thumbs_dir = st.thumbs_dir;
  c.tools = st.tools;
  c.vision_url = urls.vision_url;
  c.embed_url = urls.embed_url;
  c.on_cpu = urls.on_cpu;
  return c;
}

core::MediaFile media_file_of(const core::MediaRow& row) {
  core::MediaFile f;
  f.id = row.id;
  f.source = row.source;
  f.kind = row.kind;
  f.path = row.path;
  f.filename = row.filename;
  f.bytes = row.bytes;
  f.created_unix = row.created_unix;
  f.modified_unix = row.modified_unix;
  return f;
}

// Stores a failed photo's EXIF date and position; a failure only costs the
// date, so it is logged and the item's own failure stands.
static void keep_exif_facts(const RoadContext& ctx, const core::MediaFile& item,
                            const std::optional<PhotoMetadata>& exif) {
  const PhotoMetadata meta = exif ? *exif : read_exif_metadata(item.path);
  if (!meta.captured_unix && !meta.latitude) return;
  auto cat = core::Catalog::open(ctx.db_path.string());
  auto kept = cat ? cat->keep_photo_metadata(item.id, meta.latitude, meta.longitude, meta.captured_unix)
                  : Result<void>(cat.error());
  if (!kept) applog::stderr_line("enrich: keeping the metadata of " + item.id + " failed: " + kept.error().text());
}

Result<void> write_item_done(core::Catalog& cat, const std::string& id, const ItemDescription& d, int64_t item_time) {
  // One atomic change, so a crash never leaves a description without its
  // full-text row or the reverse; an item that left the catalog meanwhile
  // gets nothing written.
  TRY_ASSIGN(present, cat.mark_item_done(id, understanding_of(d), item_time, PIPELINE_VERSION));
  return Ok();
}

Result<void> write_item_understood(core::Catalog& cat, const std::string& id, const UnderstoodItem& u,
                                   int64_t item_time) {
  // The item and its vector as one change: a crash never keeps one without the other.
  TRY_ASSIGN(tx, cat.begin_write());
  TRY_ASSIGN(present, cat.mark_item_done(id, understanding_of(u.description), item_time, PIPELINE_VERSION));
  // An item that left the catalog meanwhile gets no vector either.
  if (*present && u.search_vector) {
    if (auto r = cat.put_embedding(id, *u.search_vector); !r) return r.error();
  }
  return tx->commit();
}

ItemResult<UnderstoodItem> understand_item(const RoadContext& ctx, const core::MediaFile& item, const EnrichSink& sink,
                                           int64_t item_time, const std::optional<std::string>& context,
                                           const ItemPrep& prep) {
  std::optional<std::string> jpeg;
  if (item.kind == core::MediaKind::Video) {
    if (auto failed = run_video_passes(ctx, item, sink)) return *failed;
  }
  if (item.kind == core::MediaKind::Image) {
    applog::append_line("item: opening " + item.path);
    const PhotoReadAhead* ahead = prep.ahead.get();
    const PassEngines engines = ahead ? ahead->engines : pass_engines(ctx);
    if (engines.need_photo(ctx.on_cpu)) {
      auto image = read_photo(ctx, item);
      if (!image) {
        applog::stderr_line("enrich: face detection decode failed for " + item.id + ": " + image.error().text());
      } else {
        applog::append_line("item: decoded " + std::to_string(image->width()) + "x" +
                            std::to_string(image->height()));
        auto prepared = encode_jpeg_for_model(*image, ctx.on_cpu);
        if (prepared) {
          jpeg = std::move(*prepared);
        } else {
          applog::stderr_line("enrich: downscale failed for " + item.id + ": " + prepared.error().text());
        }
        if (auto failed = run_photo_passes(ctx, item, std::move(*image), item_time)) return *failed;
      }
    } else {
      // Nobody needs the whole photo: only the model's picture is read, and
      // a JPEG is scaled down while it is decoded.
      auto read = read_model_photo(ctx, item, ahead);
      if (!read) {
        applog::stderr_line("enrich: face detection decode failed for " + item.id + ": " + read.error().text());
      } else {
        applog::append_line("item: decoded " + std::to_string(read->width) + "x" + std::to_string(read->height));
        jpeg = std::move(read->jpeg);
        report_passes_without_engines(ctx, engines);
      }
    }
  }

  auto described =
      describe_item(jpeg, *ctx.http, VisionServer{ctx.vision_url, ctx.on_cpu}, ctx.tools, item, context, &sink, prep.exif);
  if (!described) {
    // A photo whose pixels cannot be read, or that the model failed on, still
    // has its capture time and position: the grid dates it by them.
    if (item.kind == core::MediaKind::Image && !sink.is_cancelled()) keep_exif_facts(ctx, item, prep.exif);
    return described.error();
  }

  // A road its caller gave up on (cancel or time limit) writes nothing.
  if (sink.is_cancelled()) return ItemError{FailureKind::Cancelled, CANCELLED_BY_OPERATOR};
  if (prep.caller_stores) {
    auto vec = search_vector_when_done(ctx, item.id, *described);
    return UnderstoodItem{std::move(*described), std::move(vec)};
  }
  auto cat = core::Catalog::open(ctx.db_path.string());
  if (!cat) return ItemError{FailureKind::Storage, catalog_write_failure_text(cat.error())};
  if (auto w = write_item_done(*cat, item.id, *described, item_time); !w) {
    return ItemError{FailureKind::Storage, catalog_write_failure_text(w.error())};
  }
  reembed_item(ctx, *cat, item.id);
  return UnderstoodItem{std::move(*described), std::nullopt};
}

std::string catalog_write_failure_text(const Error& e) {
  return core::is_disk_full(e) ? DISK_FULL_PREFIX + e.text() : e.text();
}

std::string gave_up_text(std::chrono::milliseconds limit) {
  return "gave up on this file after " + std::to_string(limit.count() / 60'000) + " minutes";
}

std::chrono::milliseconds item_time_limit(core::MediaKind kind) {
  return std::chrono::seconds(kind == core::MediaKind::Video ? VIDEO_ITEM_TIMEOUT_SECS : ITEM_TIMEOUT_SECS);
}

ItemResult<UnderstoodItem> understand_item_limited(const RoadContext& ctx, const core::MediaFile& item,
                                                   int64_t item_time, const std::optional<std::string>& context,
                                                   std::chrono::milliseconds limit, const CancelFlag& stop,
                                                   const ItemPrep& prep, const std::function<bool()>& while_waiting) {
  using Outcome = ItemResult<UnderstoodItem>;
  CancelFlag road_flag = new_cancel_flag();
  EnrichSink sink{ctx.app, item.id, road_flag, stop};
  // The task owns copies of everything it reads: an abandoned road may outlive
  // this call by as long as its current wait lasts.
  auto fut = ctx.state->runtime->commands().run([ctx, item, sink, item_time, context, prep]() -> Outcome {
    try {
      return understand_item(ctx, item, sink, item_time, context, prep);
    } catch (const std::exception& e) {
      return ItemError{FailureKind::Other, std::string("item task failed: ") + e.what()};
    } catch (...) {
      return ItemError{FailureKind::Other, "item task failed"};
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The caller's work runs first, while the road has just started: the two overlap.
    const bool go_on = !while_waiting || while_waiting();
    if (!go_on || (stop && stop->load())) {
      road_flag->store(true);
      if (fut.wait_for(ROAD_STOP_GRACE) == std::future_status::ready) return fut.get();
      return ItemError{FailureKind::Cancelled, CANCELLED_BY_OPERATOR};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      road_flag->store(true);
      return ItemError{FailureKind::TimedOut, gave_up_text(limit)};
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(ROAD_POLL, deadline - now);
    if (fut.wait_for(wait) == std::future_status::ready) return fut.get();
  }
}

}  // namespace tessiva::app
