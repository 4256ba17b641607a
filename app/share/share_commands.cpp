// Share commands. Each opens its own catalog; share_bundle drops its first one
// before the upload and opens another to remember the link, so no catalog is
// held across the network exchange.
#include "app/share/share_commands.h"

#include <filesystem>

#include "app/base/applog.h"
#include "app/base/clock.h"
#include "app/share/share_key.h"
#include "app/share/share_upload.h"
#include "core/db.h"
#include "core/text.h"

namespace tessiva::app {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// ---- share_bundle, cancel_share

Result<JsonText> share_bundle_command(AppState& st, const Args& args) {
  // A fresh flag before anything else, so an earlier cancel never stops this share.
  CancelFlag cancel = st.renew_share_cancel();
  const std::vector<std::string>& paths = args.texts("paths");

  std::optional<std::string> api_key;
  {
    auto cat = open_catalog(st);
    // Only catalogued files are read on the page's behalf; without the catalog
    // nothing can be checked, so nothing is sent.
    if (!cat && !paths.empty()) return cat.error();
    if (cat) {
      for (const auto& p : paths) {
        TRY_ASSIGN(known, cat->is_catalogued_path(p));
        if (!*known) return Error::message("not in the library: " + p);
      }
      // A key that cannot be read means a share without one.
      auto key = share::read_share_key(*cat, share::share_key_file(st.data_root));
      if (key && *key && !trim_unicode(**key).empty()) api_key = std::move(**key);
    }
  }

  share::ShareRequest req;
  req.events = st.app.events;
  req.password = args.opt_text("password");
  req.api_key = std::move(api_key);
  req.note = args.opt_text("note");
  req.paths = paths;
  req.cancel = cancel;
  TRY_ASSIGN(outcome, share::upload_bundle(std::move(req)));

  uint64_t bytes = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(p, ec);
    if (!ec) bytes += size;
  }
  const core::ShareRow row{outcome->short_code,
                           outcome->url,
                           now_unix(),
                           static_cast<int64_t>(paths.size()),
                           static_cast<int64_t>(bytes),
                           outcome->expires_at,
                           trimmed_or_none(args.opt_text("note")),
                           outcome->manage_url,
                           args.opt_text("albumId")};
  // The link works whether or not it is remembered: a failure to store it is
  // told to the user beside the link, never dropped.
  std::optional<std::string> record_error;
  auto cat = open_catalog(st);
  if (!cat)
    record_error = cat.error().text();
  else if (auto stored = cat->put_share(row); !stored)
    record_error = stored.error().text();
  if (record_error) {
    const std::string line = "share: the link was made but could not be remembered: " + *record_error;
    applog::append_line(line);
    applog::stderr_line(line);
  }

  JsonWriter w;
  w.begin_object()
      .key("url")
      .str(outcome->url)
      .key("short_code")
      .str(outcome->short_code)
      .key("expires_at")
      .opt_str(outcome->expires_at)
      .key("manage_url")
      .opt_str(outcome->manage_url)
      .key("record_error")
      .opt_str(record_error)
      .end_object();
  return w.take();
}

// Sets the share upload's current cancel flag; the upload stops at its next check.
Result<JsonText> cancel_share_command(AppState& st, const Args&) {
  st.share_cancel_token()->store(true);
  return json_null();
}

// ---- Records

Result<JsonText> list_shares_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(rows, cat->list_shares(SHARE_LIST_LIMIT));
  return json_share_list(*rows);
}

Result<JsonText> album_shares_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(rows, cat->shares_of_album(args.text("albumId"), ALBUM_SHARE_LIST_LIMIT));
  return json_share_list(*rows);
}

Result<JsonText> remember_share_command(AppState& st, const Args& args) {
  std::string_view url = trim_unicode(args.text("url"));
  while (!url.empty() && url.back() == '?') url.remove_suffix(1);
  if (url.empty() || !(url.starts_with("http://") || url.starts_with("https://"))) return Error::message(NOT_A_LINK);
  const std::string code(trim_unicode(url.substr(url.rfind('/') + 1)));
  if (code.empty()) return Error::message(NO_CODE);
  // Only a web address with a host is ever stored or opened.
  if (!core::is_web_link(url)) return Error::message(NOT_A_LINK);

  TRY_ASSIGN(cat, open_catalog(st));
  const int64_t now = now_unix();
  std::optional<std::string> note = trimmed_or_none(args.opt_text("note"));
  std::optional<std::string> manage = trimmed_or_none(args.opt_text("manageUrl"));
  if (manage && !manage->starts_with("http")) manage.reset();  // dropped, never a refusal

  TRY_ASSIGN(tx, cat->begin_write());
  TRY_ASSIGN(stored, cat->get_share(code));
  core::ShareRow row{code, std::string(url), now, 0, 0, std::nullopt, note, manage, args.opt_text("albumId")};
  if (*stored) {
    // Pasting a link that is already remembered adds what the paste brings and
    // keeps the rest: an upload's figures, expiry and manage link are not lost.
    const core::ShareRow& old = **stored;
    row.created_unix = old.created_unix;
    row.file_count = old.file_count;
    row.bytes = old.bytes;
    row.expires_at = old.expires_at;
    if (!row.note) row.note = old.note;
    if (!row.manage_url || !core::is_web_link(*row.manage_url)) row.manage_url = old.manage_url;
    if (!row.album_id) row.album_id = old.album_id;
  }
  if (auto put = cat->put_share(row); !put) return put.error();
  if (auto done = tx->commit(); !done) return done.error();
  return json_null();
}

Result<JsonText> forget_share_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  if (auto r = cat->delete_share(args.text("shortCode")); !r) return r.error();
  return json_null();
}

// ---- The service key

Result<JsonText> easysend_key_command(AppState& st, const Args&) {
  TRY_ASSIGN(cat, open_catalog(st));
  TRY_ASSIGN(key, share::read_share_key(*cat, share::share_key_file(st.data_root)));
  // The page learns only whether a key is set and how it ends.
  return json_string(share::masked_key(*key));
}

Result<JsonText> set_easysend_key_command(AppState& st, const Args& args) {
  TRY_ASSIGN(cat, open_catalog(st));
  const std::string_view key = trim_unicode(args.text("key"));
  applog::append_line(key.empty() ? "share: EasySend key cleared" : "share: EasySend key saved");
  if (auto r = share::store_share_key(*cat, share::share_key_file(st.data_root), key); !r) return r.error();
  return json_null();
}

}  // namespace

JsonText json_share_list(const std::vector<core::ShareRow>& rows) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object()
        .key("short_code")
        .str(r.short_code)
        .key("url")
        .str(r.url)
        .key("created_unix")
        .i64(r.created_unix)
        .key("file_count")
        .i64(r.file_count)
        .key("bytes")
        .i64(r.bytes)
        .key("expires_at")
        .opt_str(r.expires_at)
        .key("note")
        .opt_str(r.note)
        .key("manage_url")
        .opt_str(r.manage_url)
        .key("album_id")
        .opt_str(r.album_id)
        .end_object();
  }
  w.end_array();
  return w.take();
}

void register_share_commands(CommandRegistry& r) {
  r.add("share_bundle", &share_bundle_command);
  r.add("cancel_share", &cancel_share_command);
  r.add("list_shares", &list_shares_command);
  r.add("album_shares", &album_shares_command);
  r.add("remember_share", &remember_share_command);
  r.add("forget_share", &forget_share_command);
  r.add("easysend_key", &easysend_key_command);
  r.add("set_easysend_key", &set_easysend_key_command);
}

}  // namespace tessiva::app
