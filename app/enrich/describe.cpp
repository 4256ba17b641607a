// Description by kind: the photo road, the video road and the audio road.
#include "app/enrich/describe.h"

#include "app/engine/engine.h"
#include "app/enrich/exif_metadata.h"
#include "app/enrich/model_image.h"
#include "app/enrich/vision.h"

namespace tessiva::app {

FailureKind vision_failure_kind(const Error& e) {
  return e.text() == CANCELLED_BY_OPERATOR ? FailureKind::Cancelled : FailureKind::Engine;
}

namespace {

ItemResult<ItemDescription> describe_photo(const std::optional<std::string>& prepared, const HttpClient& client,
                                           const std::string& vision_url, const core::MediaFile& item,
                                           const std::optional<std::string>& context, const EnrichSink* sink) {
  StageClock clock{sink};
  std::string jpeg;
  if (prepared) {
    jpeg = *prepared;
  } else {
    auto loaded = load_image_for_model(item.path, ENGINE_ON_CPU.load());
    if (!loaded) return ItemError{FailureKind::Other, loaded.error().text()};
    jpeg = std::move(*loaded);
  }
  emit_enrich_stage(clock, STAGE_DESCRIBING_PHOTO);
  auto reply = ask_vision_model(jpeg, VisionDetail::Full, context, sink, vision_url, client);
  if (!reply) return ItemError{vision_failure_kind(reply.error()), reply.error().text()};
  emit_enrich_stage(clock, STAGE_READING_DETAILS);
  const PhotoMetadata meta = read_exif_metadata(item.path);
  ItemDescription out;
  out.gps_lat = meta.latitude;
  out.gps_lon = meta.longitude;
  out.captured_unix = meta.captured_unix;
  out.description = std::move(reply->description);
  out.transcript = std::move(reply->text);
  out.model = VISION_MODEL_LABEL;
  return out;
}

}  // namespace

ItemResult<ItemDescription> describe_item(const std::optional<std::string>& jpeg, const HttpClient& client,
                                          const std::string& vision_url, const DescribeTools& tools,
                                          const core::MediaFile& item, const std::optional<std::string>& context,
                                          const EnrichSink* sink) {
  (void)tools;
  switch (item.kind) {
    case core::MediaKind::Image: return describe_photo(jpeg, client, vision_url, item, context, sink);
    case core::MediaKind::Video: return ItemError{FailureKind::Other, "video description is not built yet"};
    case core::MediaKind::Audio: return ItemError{FailureKind::Other, "audio description is not built yet"};
  }
  return ItemError{FailureKind::Other, "unknown media kind"};
}

}  // namespace tessiva::app
