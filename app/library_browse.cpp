// Browsing queries and discovery: the grid filter, the ids a filter selects,
// months with items, map points, one item's card, search hints and the
// memories of today's calendar day. Each command is one or two catalog reads.
#include <limits>

#include "app/library.h"

namespace tessiva::app {

namespace {

// Passed where a listing must return all matches instead of one page.
constexpr int64_t NO_LIMIT = -1;
constexpr int64_t HINT_YEARS_LIMIT = 12;
constexpr size_t HINT_NAMES_LIMIT = 24;

// A count from the page as a catalog limit; values beyond the signed range are
// as good as no limit (a plain cast would turn them negative).
int64_t to_limit(uint64_t n) {
  // The largest signed value is 9223372036854775807. A count of 18446744073709551615 is cut to
  // that, where a plain cast would give -1, the same value as NO_LIMIT.
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n > max ? max : n);
}

// Each command gets a connection of its own, which closes when the command returns.
Result<core::Catalog> open_catalog(AppState& st) { return core::Catalog::open(st.db_path.string()); }

// Runs the filter through filtered_media with offset 0 and no limit, so the ids follow the same
// rules as a listing with that filter. Whole rows are read and only their ids kept.
Result<JsonText> filter_item_ids_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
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
    // A negative count is written as 0, since the cast would turn -1 into 18446744073709551615.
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
  // An id without a row answers null and is not an error; a failed read has already returned
  // above.
  if (!*row) return json_null();
  return json_media_card(MediaCard::from_row(std::move(**row)));
}

Result<JsonText> search_hints_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(years, cat->years_present(HINT_YEARS_LIMIT));
  TRY_ASSIGN(subjects, cat->list_subjects());
  std::vector<std::string> names;
  for (auto& s : *subjects) {
    // The catalog call takes no limit, so the names are cut here: of 30 subjects the first 24 in
    // catalog order are kept. The years are cut by the query itself.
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
  // The day is read once and handed to both queries, so cards and years agree even when midnight
  // passes between them.
  TRY_ASSIGN(today, cat->today_local());
  // This query gets no limit, so the year counts do not shrink with the number of cards asked for.
  TRY_ASSIGN(years, cat->on_this_day_years(today->month, today->day, today->year));
  TRY_ASSIGN(rows, cat->on_this_day_items(today->month, today->day, today->year, to_limit(args.count("limit"))));
  JsonWriter w;
  w.begin_object();
  w.key("cards").begin_array();
  // Each row is moved into a temporary card and written straight into the open array, so no list
  // of cards is built.
  for (auto& r : *rows) MediaCard::from_row(std::move(r)).serialize(w);
  w.end_array();
  w.key("years").begin_array();
  for (const auto& y : *years) {
    // Each year is a two-element array of text and number, such as ["2019",3].
    w.begin_array().str(y.year).u64(y.count < 0 ? 0 : static_cast<uint64_t>(y.count)).end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

// Chooses the catalog listing for a filter text. Exact words are compared first, with case, then
// the prefixes; no filter lists everything. Offset and limit are passed on unchanged in each case.
Result<std::vector<core::MediaRow>> filtered_media(core::Catalog& cat, const std::optional<std::string>& filter,
                                                   bool oldest_first, int64_t offset, int64_t limit) {
  if (!filter) return cat.list_media(std::nullopt, oldest_first, offset, limit);
  const std::string& f = *filter;
  if (f == "image") return cat.list_media(core::MediaKind::Image, oldest_first, offset, limit);
  if (f == "video") return cat.list_media(core::MediaKind::Video, oldest_first, offset, limit);
  if (f == "audio") return cat.list_media(core::MediaKind::Audio, oldest_first, offset, limit);
  // This listing and the failed one take no direction, so oldest_first has no effect on them.
  if (f == "gps") return cat.list_geotagged_media(offset, limit);
  if (f == "failed") return cat.list_failed_media(offset, limit);
  constexpr std::string_view album_prefix = "album:";
  constexpr std::string_view date_prefix = "date:";
  if (f.starts_with(album_prefix)) {
    // For "album:42" the catalog gets "42". The view points into the caller's filter string, which
    // outlives the call.
    return cat.list_album_media(std::string_view(f).substr(album_prefix.size()), oldest_first, offset, limit);
  }
  if (f.starts_with(date_prefix)) {
    const std::string_view rest = std::string_view(f).substr(date_prefix.size());
    const size_t dash = rest.find('-');
    // A date without a dash, such as "date:2024", gives an empty list, not the whole library.
    if (dash == std::string_view::npos) return std::vector<core::MediaRow>{};
    // The split is at the first dash: "date:2024-05" has its dash at position 4 of "2024-05",
    // giving year "2024" and month "05".
    return cat.list_media_in_month(rest.substr(0, dash), rest.substr(dash + 1), oldest_first, offset, limit);
  }
  // A filter text that matches nothing above lists all media, just as no filter does.
  return cat.list_media(std::nullopt, oldest_first, offset, limit);
}

void register_library_browse_commands(CommandRegistry& r) {
  r.add("filter_item_ids", &filter_item_ids_command);
  r.add("months_present", &months_present_command);
  r.add("geo_media", &geo_media_command);
  r.add("media_card", &media_card_command);
  r.add("search_hints", &search_hints_command);
  r.add("on_this_day", &on_this_day_command);
}

void register_library_commands(CommandRegistry& r) {
  register_library_index_commands(r);
  register_library_browse_commands(r);
  register_library_search_commands(r);
}

}  // namespace tessiva::app
