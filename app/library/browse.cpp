// Browsing queries and discovery: the paged library listing, the grid filter, the ids a filter selects,
// months with items, map points, one item's card, search hints and the
// memories of today's calendar day. Each command is one or two catalog reads.
#include <limits>

#include "app/library/library.h"

namespace tessiva::app {

namespace {

// The commands here open a catalog handle per call, read rows and turn them into the JSON reply; a
// failing step returns its error through TRY_ASSIGN before any reply is produced. Grid filter text
// takes one path: MediaFilter::parse turns it into a kind, and list_media_page maps that kind to a
// catalog query. The paged listing and the id selection both go this way, so they agree on what a
// filter selects. No state is held between calls.
constexpr int64_t NO_LIMIT = -1;
constexpr int64_t HINT_YEARS_LIMIT = 12;
constexpr size_t HINT_NAMES_LIMIT = 24;

// A count from the page as a catalog limit; values beyond the signed range are
// as good as no limit (a plain cast would turn them negative).
int64_t to_limit(uint64_t n) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The largest uint64_t would cast to -1, the value of NO_LIMIT; here it becomes
  // 9223372036854775807. Offsets pass through the same clamp.
  return static_cast<int64_t>(n > max ? max : n);
}

Result<JsonText> filter_item_ids_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The whole selection is loaded, not one page, and always with oldest_first false, so the ids do
  // not follow the sort order the page may be showing.
  TRY_ASSIGN(rows, filtered_media(*cat, args.opt_text("filter"), false, 0, NO_LIMIT));
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& r : *rows) ids.push_back(std::move(r.id));
  return json_string_list(ids);
}

Result<JsonText> months_present_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(months, cat->months_present());
  JsonWriter w;
  w.begin_array();
  for (const auto& m : *months) {
    w.begin_object();
    w.key("year").str(m.year);
    w.key("month").str(m.month);
    // A negative count is written as 0, because casting -1 to unsigned would report
    // 18446744073709551615.
    w.key("count").u64(m.count < 0 ? 0 : static_cast<uint64_t>(m.count));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<JsonText> geo_media_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(points, cat->geo_points());
  JsonWriter w;
  w.begin_array();
  for (const auto& p : *points) {
    w.begin_object();
    w.key("id").str(p.id);
    w.key("filename").str(p.filename);
    w.key("gps_lat").f64(p.gps_lat);
    w.key("gps_lon").f64(p.gps_lon);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<JsonText> media_card_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(row, cat->get_media(args.text("itemId")));
  // An unknown id is a normal reply of null, not an error. The first star reaches the optional,
  // the second the row inside it, so this test must come before the move below.
  if (!*row) return json_null();
  return json_media_card(MediaCard::from_row(std::move(**row)));
}

Result<JsonText> search_hints_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(years, cat->years_present(HINT_YEARS_LIMIT));
  TRY_ASSIGN(subjects, cat->list_subjects());
  std::vector<std::string> names;
  for (auto& s : *subjects) {
    // list_subjects takes no limit, so the cap is applied here, before each push: of 30 subjects
    // the first 24 are kept in catalog order. The years are capped by the query itself.
    if (names.size() == HINT_NAMES_LIMIT) break;
    names.push_back(std::move(s.name));
  }
  JsonWriter w;
  w.begin_object();
  w.key("people").str_list(names);
  w.key("years").str_list(*years);
  w.end_object();
  return w.take();
}

Result<JsonText> on_this_day_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  // The date is read once and handed to both queries, so cards and years describe the same day
  // even when midnight passes between them. The page's limit applies to the cards alone.
  TRY_ASSIGN(today, cat->today_local());
  TRY_ASSIGN(years, cat->on_this_day_years(today->month, today->day, today->year));
  TRY_ASSIGN(rows, cat->on_this_day_items(today->month, today->day, today->year, to_limit(args.count("limit"))));
  JsonWriter w;
  w.begin_object();
  w.key("cards").begin_array();
  for (auto& r : *rows) MediaCard::from_row(std::move(r)).serialize(w);
  w.end_array();
  w.key("years").begin_array();
  for (const auto& y : *years) {
    // Each year is a two-element array such as ["2021",4], not an object as in
    // months_present_command.
    w.begin_array().str(y.year).u64(y.count < 0 ? 0 : static_cast<uint64_t>(y.count)).end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<JsonText> list_media_command(AppState& st, const Args& args) {
  const uint64_t offset = args.count("offset");
  const uint64_t limit = args.count("limit");
  const MediaFilter filter = MediaFilter::parse(args.opt_text("filter"));
  const bool oldest_first = args.opt_flag("oldestFirst");
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(rows, list_media_page(*cat, filter, oldest_first, to_limit(offset), to_limit(limit)));
  std::vector<MediaCard> cards;
  cards.reserve(rows->size());
  for (auto& r : *rows) cards.push_back(MediaCard::from_row(std::move(r)));
  return json_media_list(cards);
}

Result<JsonText> catalog_stats_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(stats, cat->stats());
  JsonWriter w;
  w.begin_object();
  w.key("total").i64(stats->total);
  w.key("pending").i64(stats->pending);
  w.key("done").i64(stats->done);
  w.key("error").i64(stats->error);
  w.key("geotagged").i64(stats->geotagged);
  w.key("images").i64(stats->images);
  w.key("videos").i64(stats->videos);
  w.key("audios").i64(stats->audios);
  w.end_object();
  return w.take();
}

}  // namespace

// ---- Gallery filter

MediaFilter MediaFilter::parse(const std::optional<std::string>& text) {
  // The default kind All stands unless a branch below matches. Matching is exact and
  // case-sensitive, so "Image" selects everything.
  MediaFilter f;
  if (!text) return f;
  const std::string& t = *text;
  if (t == "failed") {
    f.kind = Kind::Failed;
  } else if (t == "gps") {
    f.kind = Kind::Geotagged;
  } else if (t == "image" || t == "video" || t == "audio") {
    f.kind = Kind::OfKind;
    f.media_kind = t == "image"   ? core::MediaKind::Image
                   : t == "video" ? core::MediaKind::Video
                                  : core::MediaKind::Audio;
  } else if (t.starts_with("album:")) {
    f.kind = Kind::Album;
    // Skips the 6 characters of "album:". With nothing after the colon the kind is still Album
    // with an empty id, not All.
    f.album_id = t.substr(6);
  } else if (t.starts_with("date:")) {
    const std::string rest = t.substr(5);
    // The first dash splits the text: "date:2024-07" gives year "2024" and month "07", while
    // "date:2024-07-15" gives month "07-15". Neither part is checked here.
    const size_t dash = rest.find('-');
    if (dash == std::string::npos) {
      f.kind = Kind::Nothing;
    } else {
      f.kind = Kind::Month;
      f.year = rest.substr(0, dash);
      f.month = rest.substr(dash + 1);
    }
  }
  return f;
}

Result<std::vector<core::MediaRow>> list_media_page(core::Catalog& cat, const MediaFilter& f, bool oldest_first,
                                                    int64_t offset, int64_t limit) {
  switch (f.kind) {
    case MediaFilter::Kind::All: return cat.list_media(std::nullopt, oldest_first, offset, limit);
    case MediaFilter::Kind::Failed: return cat.list_failed_media(offset, limit);
    case MediaFilter::Kind::Geotagged: return cat.list_geotagged_media(offset, limit);
    case MediaFilter::Kind::OfKind: return cat.list_media(f.media_kind, oldest_first, offset, limit);
    case MediaFilter::Kind::Album: return cat.list_album_media(f.album_id, oldest_first, offset, limit);
    case MediaFilter::Kind::Month: return cat.list_media_in_month(f.year, f.month, oldest_first, offset, limit);
    case MediaFilter::Kind::Nothing: return std::vector<core::MediaRow>{};
  }
  // Reached only if kind holds a value outside the enumerators; a newly added Kind needs its own
  // case above, or it ends here as an empty page.
  return std::vector<core::MediaRow>{};
}

Result<std::vector<core::MediaRow>> filtered_media(core::Catalog& cat, const std::optional<std::string>& filter,
                                                   bool oldest_first, int64_t offset, int64_t limit) {
  return list_media_page(cat, MediaFilter::parse(filter), oldest_first, offset, limit);
}

void register_library_browse_commands(CommandRegistry& r) {
  // The strings are the names commands are dispatched by; the handlers are local to this file, so
  // this table is how they are reached from outside.
  r.add("list_media", &list_media_command);
  r.add("catalog_stats", &catalog_stats_command);
  r.add("filter_item_ids", &filter_item_ids_command);
  r.add("months_present", &months_present_command);
  r.add("geo_media", &geo_media_command);
  r.add("media_card", &media_card_command);
  r.add("search_hints", &search_hints_command);
  r.add("on_this_day", &on_this_day_command);
}

}  // namespace tessiva::app
