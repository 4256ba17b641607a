// MediaCard conversion and JSON form.
#include "app/library/media_card.h"

#include <utility>

namespace tessiva::app {

namespace {

// The fields a card takes from either row shape, moved out of `row`.
template <class Row>
MediaCard card_fields(Row& row) {
  // The error field is left empty here, because the two row shapes need different rules for it;
  // each caller fills it from the row afterwards.
  MediaCard c;
  c.id = std::move(row.id);
  c.path = std::move(row.path);
  c.filename = std::move(row.filename);
  // The enum becomes its text form here, so the card and its JSON need no knowledge of the
  // catalog's type.
  c.kind = core::to_text(row.kind);
  c.bytes = row.bytes;
  c.created_unix = row.created_unix;
  c.modified_unix = row.modified_unix;
  c.description = std::move(row.description);
  c.transcript = std::move(row.transcript);
  c.transcript_segments = std::move(row.transcript_segments);
  c.gps_lat = row.gps_lat;
  c.gps_lon = row.gps_lon;
  c.captured_unix = row.captured_unix;
  return c;
}

}  // namespace

// The row is taken by value because card_fields empties its texts. That helper leaves status and
// error alone, so both can still be read after it has run.
MediaCard MediaCard::from_row(core::MediaRow row) {
  MediaCard c = card_fields(row);
  // A row that has an error text but any other status yields a card without one, and the JSON then
  // holds null under "error".
  if (row.status == core::MediaStatus::Error) c.error = std::move(row.error);
  return c;
}

MediaCard MediaCard::from_card_row(core::MediaCardRow row) {
  MediaCard c = card_fields(row);
  c.error = std::move(row.error);  // read only for a failed item
  return c;
}

void MediaCard::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("id").str(id);
  w.key("path").str(path);
  w.key("filename").str(filename);
  w.key("kind").str(kind);
  w.key("bytes").u64(bytes);
  w.key("created_unix").opt_i64(created_unix);
  w.key("modified_unix").opt_i64(modified_unix);
  w.key("description").opt_str(description);
  w.key("transcript").opt_str(transcript);
  w.key("transcript_segments").opt_str(transcript_segments);
  // f64 writes NaN and infinities as null.
  w.key("gps_lat").opt_f64(gps_lat);
  w.key("gps_lon").opt_f64(gps_lon);
  w.key("error").opt_str(error);
  w.key("captured_unix").opt_i64(captured_unix);
  w.end_object();
}

// Writes into the caller's writer, so the array can also stand inside a larger document.
void write_media_list(JsonWriter& w, const std::vector<MediaCard>& cards) {
  w.begin_array();
  for (const auto& c : cards) c.serialize(w);
  w.end_array();
}

JsonText json_media_list(const std::vector<MediaCard>& cards) {
  JsonWriter w;
  write_media_list(w, cards);
  return w.take();
}

JsonText json_media_card(const MediaCard& card) {
  JsonWriter w;
  card.serialize(w);
  return w.take();
}

}  // namespace tessiva::app
