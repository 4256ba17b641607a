// The media card: the one record through which the page sees a catalogued file
// (grid pages, search hits, similar items, memories, the single-item view). This
// module converts catalog rows to cards and writes them as JSON; reading the
// rows is left to the catalog, choosing them to the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json_writer.h"
#include "core/catalog.h"

namespace tessiva::app {

// Fields in the order of the JSON keys. Owns all its texts.
struct MediaCard {
  std::string id;
  std::string path;
  std::string filename;
  std::string kind;  // "image", "video" or "audio"
  uint64_t bytes = 0;
  std::optional<int64_t> created_unix;
  std::optional<int64_t> modified_unix;
  std::optional<std::string> description;
  std::optional<std::string> transcript;
  std::optional<std::string> transcript_segments;  // stored JSON text, sent as a string
  std::optional<double> gps_lat;                   // degrees
  std::optional<double> gps_lon;                   // degrees
  // The failure text, only for items whose status is error: an old failure text
  // left behind by a later successful run never reaches the page.
  std::optional<std::string> error;
  // When the photo was taken (the camera's clock, Unix seconds), when known.
  // Last, so readers of the earlier keys are unaffected; the page dates, groups
  // and sorts by it before the file times, as the catalog's listings do.
  std::optional<int64_t> captured_unix;

  // Moves the row's texts into a card; status, source, model and update time
  // are dropped. Cannot fail. Any thread.
  static MediaCard from_row(core::MediaRow row);
  // The same card from what the catalog reads for a card alone. Cannot fail.
  static MediaCard from_card_row(core::MediaCardRow row);

  // Writes one compact object with all fourteen keys in field order; absent
  // values and non-finite coordinates as null. Any thread.
  void serialize(JsonWriter& w) const;
};

// The JSON array of the cards in list order ("[]" when empty).
void write_media_list(JsonWriter& w, const std::vector<MediaCard>& cards);
JsonText json_media_list(const std::vector<MediaCard>& cards);
JsonText json_media_card(const MediaCard& card);

}  // namespace tessiva::app
