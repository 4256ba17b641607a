// The shell's commands and their registration.
#include "app/shell_commands.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <limits>

#include "app/applog.h"
#include "app/clock.h"
#include "app/events.h"
#include "app/json_writer.h"
#include "app/media_card.h"
#include "app/updater.h"
#include "core/cluster.h"
#include "core/identity.h"

namespace tessiva::app {

namespace {

namespace fs = std::filesystem;

// Each command that reads or changes the catalog opens its own handle here and drops it on return;
// TRY_ASSIGN passes an open failure on as the command's error.
Result<core::Catalog> open_catalog(const AppState& st) { return core::Catalog::open(st.db_path.string()); }

// Length of the UTF-8 sequence led by byte b (1 for a stray byte).
size_t lead_len(unsigned char b) {
  // The tests must run from the highest bound down, since each checks only a lower limit: 0xE2
  // passes the 0xE0 test and gives 3, but would give 2 if 0xC0 were tested first. Continuation
  // bytes, 0x80 to 0xBF, fall through to 1.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// The first `max` characters of s, and whether anything was cut.
std::pair<std::string_view, bool> cut_chars(std::string_view s, size_t max) {
  // i counts bytes and count counts characters, so the cut lands between whole sequences. With
  // "a€b" and max 2, i goes 0, 1, 4; the result is the first 4 bytes, marked as cut because one
  // byte remains.
  size_t i = 0, count = 0;
  while (i < s.size() && count < max) {
    // The min keeps i inside the string when the last sequence is incomplete: a lone 0xE2 at the
    // end asks for 3 bytes but advances 1.
    i += std::min(lead_len(static_cast<unsigned char>(s[i])), s.size() - i);
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

}  // namespace

// ---- Gallery filter

MediaFilter MediaFilter::parse(const std::optional<std::string>& text) {
  // The default kind is All, so an absent filter and a text that matches no branch below both
  // select the whole gallery.
  MediaFilter f;
  if (!text) return f;
  const std::string& t = *text;
  if (t == "failed") {
    f.kind = Kind::Failed;
  } else if (t == "gps") {
    f.kind = Kind::Geotagged;
  } else if (t == "image" || t == "video" || t == "audio") {
    f.kind = Kind::OfKind;
    f.media_kind = t == "image" ? core::MediaKind::Image : t == "video" ? core::MediaKind::Video : core::MediaKind::Audio;
  } else if (t.starts_with("album:")) {
    f.kind = Kind::Album;
    f.album_id = t.substr(6);
  } else if (t.starts_with("date:")) {
    const std::string rest = t.substr(5);
    // Only the first dash splits, and neither part is checked: "date:2015-06" gives year "2015"
    // and month "06", while "date:2015-06-01" gives month "06-01".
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
  // Reached only if kind holds a value outside the enumerators. The switch has no default, so a
  // new Kind needs its own case or it ends up here as an empty page.
  return std::vector<core::MediaRow>{};
}

// ---- Pure pieces

std::optional<double> parse_secs_per_photo(std::string_view text) {
  std::string_view s = text;
  // from_chars does not accept a leading plus sign, so one is removed first: "+2.5" reads as 2.5,
  // while "++2" still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The end check rejects trailing text such as "2.5s", where from_chars succeeds but stops early.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan" without an error, so the finite test is needed besides
  // the sign test.
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

// Backslashes are copied unchanged, so a typed backslash followed by n looks the same in the
// output as an escaped line feed; the text cannot be turned back reliably.
std::string escape_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> ui_error_lines(std::string_view message, const std::optional<std::string>& stack) {
  std::vector<std::string> lines;
  // The limit applies before escaping, so an escape pair is never split, but the finished line can
  // be longer than the limit. A shortened message carries no mark, unlike a shortened stack.
  lines.push_back("ui: RENDER ERROR - " + escape_line_breaks(cut_chars(message, UI_STACK_MAX_CHARS).first));
  if (stack) {
    // Trimming comes before the cut, so surrounding blanks neither use up the limit nor cause a
    // truncated mark.
    const auto [kept, cut] = cut_chars(trim_unicode(*stack), UI_STACK_MAX_CHARS);
    lines.push_back((cut ? "ui: stack (truncated) " : "ui: stack ") + escape_line_breaks(kept));
  }
  return lines;
}

std::vector<std::pair<std::string, float>> recheck_faces(const std::vector<core::FaceRow>& faces) {
  std::vector<const core::FaceRow*> refs, candidates;
  for (const auto& f : faces) {
    // Rows with another embedding kind are neither references nor candidates, so they do not count
    // towards the two references needed below.
    if (f.embed_kind != core::EmbedKind::Face) continue;
    (f.auto_tagged ? candidates : refs).push_back(&f);
  }
  std::vector<std::pair<std::string, float>> out;
  // With fewer than two references no candidate is judged, and the empty result does not mean that
  // the tags were confirmed.
  if (refs.size() < 2) return out;
  for (const auto* c : candidates) {
    float best = -std::numeric_limits<float>::infinity();
    for (const auto* r : refs) {
      const float s = core::vector::cosine(c->vec, r->vec);
      if (std::isnan(s)) continue;
      if (s > best) best = s;
    }
    if (best < RECHECK_MIN_SIMILARITY) out.emplace_back(c->id, best);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

namespace {

// ---- Commands answered inside the dispatcher

Result<JsonText> list_media_command(AppState& st, const Args& args) {
  const uint64_t offset = args.count("offset");
  const uint64_t limit = args.count("limit");
  const MediaFilter filter = MediaFilter::parse(args.opt_text("filter"));
  const bool oldest_first = args.opt_flag("oldestFirst");
  TRY_ASSIGN(cat, open_catalog(st));
  // Counts beyond the signed range mean "all of them".
  const auto clamp = [](uint64_t v) { return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v); };
  TRY_ASSIGN(rows, list_media_page(*cat, filter, oldest_first, clamp(offset), clamp(limit)));
  std::vector<MediaCard> cards;
  cards.reserve(rows->size());
  // The rows are moved from here, so they must not be read after this loop.
  for (auto& r : *rows) cards.push_back(MediaCard::from_row(std::move(r)));
  return json_media_list(cards);
}

Result<JsonText> reprocess_folder_command(AppState& st, const Args& args) {
  const std::string& path = args.text("path");
  TRY_ASSIGN(cat, open_catalog(st));
  auto files = core::scan_folder(path);
  // A failed scan counts as an empty folder, so the command answers 0 instead of an error.
  std::vector<core::MediaFile> found = files ? std::move(*files) : std::vector<core::MediaFile>{};
  const int64_t now = now_unix();
  uint64_t count = 0;
  for (const auto& f : found) {
    TRY_ASSIGN(status, cat->item_status(f.id));
    // Only finished items go back in the queue; those in another state are left alone and not
    // counted.
    if (*status != core::MediaStatus::Done) continue;
    if (auto r = cat->requeue_item(f.id, now); !r) return r.error();
    ++count;
  }
  return json_count(count);
}

Result<JsonText> face_subject_names_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(names, cat->face_subject_names(args.texts("faceIds")));
  // Sorting by face id fixes the key order of the reply, whatever order the catalog's container
  // yields.
  std::vector<std::pair<std::string, std::string>> sorted(names->begin(), names->end());
  std::sort(sorted.begin(), sorted.end());
  JsonWriter w;
  w.begin_object();
  for (const auto& [id, name] : sorted) w.key(id).str(name);
  w.end_object();
  return w.take();
}

Result<JsonText> recheck_subject_faces_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(faces, cat->faces_of_subject(args.text("subjectId")));
  JsonWriter w;
  w.begin_array();
  // The array keeps the order of recheck_faces, so the least similar face comes first.
  for (const auto& [id, score] : recheck_faces(*faces)) {
    w.begin_object().key("id").str(id).key("score").f32(score).end_object();
  }
  w.end_array();
  return w.take();
}

// ---- Small synchronous commands

Result<JsonText> retry_failed_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  const int64_t now = now_unix();
  const auto& ids = args.texts("ids");
  // An empty id list means every failed item, not none.
  if (ids.empty()) {
    if (auto r = cat->db().run(
            "UPDATE media SET status='pending', error=NULL, attempts=0, updated_unix=?1 WHERE status='error'", now);
        !r) {
      return r.error();
    }
    return json_count(static_cast<uint64_t>(cat->db().changes()));
  }
  uint64_t changed = 0;
  for (const auto& id : ids) {
    if (auto r = cat->db().run(
            "UPDATE media SET status='pending', error=NULL, attempts=0, updated_unix=?1 WHERE id=?2 AND status='error'",
            now, std::string_view(id));
        !r) {
      return r.error();
    }
    // changes() covers only the latest statement, so it is read after each update. The status
    // condition makes a repeated id count once: for the ids a, a the first update sets a to
    // pending and the second changes no row, giving 1.
    changed += static_cast<uint64_t>(cat->db().changes());
  }
  return json_count(changed);
}

Result<JsonText> cancel_enrichment_command(AppState& st, const Args&) {
  // The command does not wait for running work to stop. It raises the cancel token first, then
  // clears the running flag, advances the generation and sends the done event, whose result is
  // ignored.
  st.enrich_cancel_token()->store(true);
  st.enrich_running.store(false);
  st.enrich_generation.fetch_add(1);
  (void)emit_enrich_done(st.events(), EnrichDone{0, 0, true});
  return json_null();
}

// Only reads and counts; despite the name, nothing is reset or deleted here.
Result<JsonText> reset_counts_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(s, cat->stats());
  TRY_ASSIGN(subjects, cat->list_subjects());
  TRY_ASSIGN(faces, cat->face_count());
  JsonWriter w;
  w.begin_object();
  w.key("items").i64(s->total);
  w.key("described").i64(s->done);
  w.key("people").u64(subjects->size());
  w.key("faces").i64(*faces);
  w.end_object();
  return w.take();
}

Result<JsonText> secs_per_photo_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(v, cat->get_meta(META_SECS_PER_PHOTO));
  // A missing value and an unusable one both answer null, so a bad stored text does not become a
  // command error; a failed catalog read still does.
  if (!*v) return json_null();
  auto secs = parse_secs_per_photo(**v);
  if (!secs) return json_null();
  return JsonText{format_f64(*secs)};
}

Result<JsonText> log_ui_error_command(AppState&, const Args& args) {
  for (const auto& line : ui_error_lines(args.text("message"), args.opt_text("stack"))) applog::append_line(line);
  return json_null();
}

Result<JsonText> open_logs_command(AppState& st, const Args&) {
  const fs::path root = st.db_path.parent_path();
  // A bare file name such as "catalog.db" has no parent path; without this test the log folder
  // would be resolved against the working directory.
  if (root.empty()) return Error::message("no log directory");
  const fs::path logs = root / "logs";
  std::error_code ec;
  // The error_code overload reports file system errors without throwing, and a folder that already
  // exists is not an error.
  fs::create_directories(logs, ec);
  if (!st.app.host) return Error::message("no opener is available");
  if (auto r = st.app.host->open(logs.string()); !r) return r.error();
  return json_null();
}

}  // namespace

// The names are the keys under which the commands are registered, so renaming one also affects its
// callers. Handlers are added as plain function pointers and must keep the shared signature, even
// when they ignore the state or the arguments.
void register_shell_commands(CommandRegistry& r) {
  r.add("list_media", &list_media_command);
  r.add("reprocess_folder", &reprocess_folder_command);
  r.add("face_subject_names", &face_subject_names_command);
  r.add("recheck_subject_faces", &recheck_subject_faces_command);
  r.add("retry_failed", &retry_failed_command);
  r.add("cancel_enrichment", &cancel_enrichment_command);
  r.add("reset_counts", &reset_counts_command);
  r.add("secs_per_photo", &secs_per_photo_command);
  r.add("log_ui_error", &log_ui_error_command);
  r.add("open_logs", &open_logs_command);
  register_updater_commands(r);
}

}  // namespace tessiva::app
