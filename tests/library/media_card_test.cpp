// The card the page receives for every item: field order, nulls, the error only
// of failed items, texts carried as strings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/library/media_card.h"

namespace tessiva {
namespace {

using app::JsonWriter;
using app::MediaCard;
using core::MediaKind;
using core::MediaRow;
using core::MediaStatus;

// Checks the JSON text of a card, character for character, against rows that differ from one base
// row. A test takes a fresh base row, changes a few fields, turns it into a card with from_row and
// serializes that. The base row leaves its status, error, texts and coordinates at their defaults,
// so the cases show both the null form of a field and its filled form.
MediaRow base_row() {
  MediaRow r;
  r.id = "00112233aabbccdd";
  r.kind = MediaKind::Video;
  r.path = "/m/a.mp4";
  r.filename = "a.mp4";
  r.bytes = 42;
  r.created_unix = 100;
  // A negative time, before 1970, is a valid value here and must reach the card as -5, not as
  // null.
  r.modified_unix = -5;
  r.captured_unix = 7;
  // The model and the update time are set although the card has no field for them, so that a leak
  // would change the text.
  r.model = "vision";
  r.updated_unix = 99;
  return r;
}

// Takes the row by value, so a caller can pass a copy and go on using its own row.
std::string card_json(MediaRow row) { return app::json_media_card(MediaCard::from_row(std::move(row))).text; }

TEST(MediaCard, FromRowAndSerialize) {
  // No case edits these first fields, so one head serves them all and each case spells out only
  // the rest.
  const std::string head =
      R"({"id":"00112233aabbccdd","path":"/m/a.mp4","filename":"a.mp4","kind":"video","bytes":42,)";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; an edit that needs
    // outside values would not convert to it.
    void (*edit)(MediaRow&);
    std::string want_tail;
  };
  const Case cases[] = {
      {"bare row: every optional is null, nothing of status or model leaks; the capture time comes last",
       [](MediaRow&) {},
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,"gps_lon":null,"error":null,"captured_unix":7})"},
      {"failed row carries its error",
       [](MediaRow& r) {
         r.status = MediaStatus::Error;
         r.error = "decode failed";
       },
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,"gps_lon":null,"error":"decode failed","captured_unix":7})"},
      {"done row hides an old error text",
       [](MediaRow& r) {
         r.status = MediaStatus::Done;
         r.error = "old failure";
       },
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,"gps_lon":null,"error":null,"captured_unix":7})"},
      {"pending row hides an error text too", [](MediaRow& r) { r.error = "old failure"; },
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,"gps_lon":null,"error":null,"captured_unix":7})"},
      {"failed row without text", [](MediaRow& r) { r.status = MediaStatus::Error; },
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":null,"gps_lon":null,"error":null,"captured_unix":7})"},
      {"segments stay a string; texts escaped; only latitude; no date at all",
       [](MediaRow& r) {
         r.created_unix.reset();
         r.modified_unix.reset();
         r.captured_unix.reset();
         r.description = "line\n\"q\"";
         r.transcript = "hi";
         // The segments are JSON already, but the card carries them as a string. Their quotes
         // therefore come out escaped, and the page has to parse them a second time.
         r.transcript_segments = R"([{"start":0.0,"end":1.5,"text":"hi"}])";
         r.gps_lat = 48.8566;
       },
       R"("created_unix":null,"modified_unix":null,"description":"line\n\"q\"","transcript":"hi","transcript_segments":"[{\"start\":0.0,\"end\":1.5,\"text\":\"hi\"}]","gps_lat":48.8566,"gps_lon":null,"error":null,"captured_unix":null})"},
      {"shortest round-trip coordinates; non-finite as null",
       [](MediaRow& r) {
         r.gps_lat = 0.1;
         // JSON has no notation for NaN or infinity, so such a coordinate has to become null for
         // the card to stay parseable.
         r.gps_lon = std::numeric_limits<double>::quiet_NaN();
       },
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":0.1,"gps_lon":null,"error":null,"captured_unix":7})"},
      {"infinite longitude, negative latitude",
       [](MediaRow& r) {
         r.gps_lat = -33.86785;
         r.gps_lon = std::numeric_limits<double>::infinity();
       },
       R"("created_unix":100,"modified_unix":-5,"description":null,"transcript":null,"transcript_segments":null,"gps_lat":-33.86785,"gps_lon":null,"error":null,"captured_unix":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit changes the row in place, so each case needs a new one; otherwise an error text or
    // a status would carry over to the next.
    MediaRow r = base_row();
    c.edit(r);
    EXPECT_EQ(card_json(std::move(r)), head + c.want_tail);
  }
}

TEST(MediaCard, KindTextsAndLists) {
  struct Case {
    MediaKind kind;
    const char* want;
  };
  for (const auto& c :
       {Case{MediaKind::Image, "image"}, Case{MediaKind::Video, "video"}, Case{MediaKind::Audio, "audio"}}) {
    MediaRow r = base_row();
    r.kind = c.kind;
    EXPECT_EQ(MediaCard::from_row(std::move(r)).kind, c.want);
  }
  // An empty list is still an array, never null.
  EXPECT_EQ(app::json_media_list({}).text, "[]");
  MediaRow a = base_row();
  MediaRow b = base_row();
  b.id = "ffffffffffffffff";
  const std::string list = app::json_media_list({MediaCard::from_row(a), MediaCard::from_row(b)}).text;
  // The expected list is joined from single cards, which ties both forms together: a list is the
  // same card texts in the order given, with commas and no spaces between them.
  EXPECT_EQ(list, "[" + card_json(a) + "," + card_json(b) + "]");
}

}  // namespace
}  // namespace tessiva
