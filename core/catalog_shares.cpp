// Share records: one row per link the user made or pasted. The upload and the
// checks of a pasted link belong to the sharing module; this file keeps the rows
// and refuses any link that is not a plain web address.
#include "core/catalog.h"
#include "core/text.h"

namespace tessiva::core {

namespace {

// Validates share links and maps rows of the shares table, keyed by short code, to ShareRow
// values. Writes go through put_share, which runs is_web_link before a single upsert. The reads
// build their SELECT from this column list, bind a key or a limit, and hand the statement to
// read_shares. That function picks columns by position, so the order here, its indexes and the
// field order of ShareRow must change together.
constexpr const char* SHARE_COLUMNS =
    "short_code, url, created_unix, file_count, bytes, expires_at, note, manage_url, album_id";

bool is_host_char(char c) {
  // Plain char may be signed, which would make UTF-8 bytes negative; the cast lets the comparison
  // see them as 0x80 and above.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // internationalised names in UTF-8
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

Result<std::vector<ShareRow>> read_shares(Stmt& st) {
  // The three neighbouring integers have the same type, so swapping two of them would still
  // compile and silently mix up time, file count and size.
  return read_rows(st, [](const Stmt& row) -> Result<ShareRow> {
    TRY_ASSIGN(code, row.text(0));
    TRY_ASSIGN(url, row.text(1));
    TRY_ASSIGN(created, row.int64(2));
    TRY_ASSIGN(files, row.int64(3));
    TRY_ASSIGN(bytes, row.int64(4));
    TRY_ASSIGN(expires, row.opt_text(5));
    TRY_ASSIGN(note, row.opt_text(6));
    TRY_ASSIGN(manage, row.opt_text(7));
    TRY_ASSIGN(album, row.opt_text(8));
    return ShareRow{std::move(*code),    std::move(*url),  *created,           *files,           *bytes,
                    std::move(*expires), std::move(*note), std::move(*manage), std::move(*album)};
  });
}

}  // namespace

bool is_web_link(std::string_view url) {
  // No white space or control characters anywhere: such a text is not one link.
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!ascii_iequal(scheme, "http") && !ascii_iequal(scheme, "https")) return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return false;

  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    // The opening bracket is at index 0, so a closing one at index 1 means "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : authority.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where is_host_char refuses
    // it: "a:b:80" gives the host "a:b" and fails.
    if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!is_host_char(c)) return false;
    // A host made of dots alone passes the character check but names nothing.
    if (host.find_first_not_of('.') == std::string_view::npos) return false;
  }
  // At most five digits keep the number at 99999 or below, so the sum cannot overflow. A link
  // without a port leaves it at 0 and passes.
  if (port.size() > 5) return false;
  unsigned long number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  return number <= 65535;
}

Result<void> Catalog::put_share(const ShareRow& row) {
  if (row.short_code.empty()) return Error::message("a share needs a short code");
  if (!is_web_link(row.url)) return Error::message("not a web link: " + row.url);
  std::optional<std::string> manage = row.manage_url;
  // A bad manage link is dropped and stored as NULL, while a bad share link refuses the whole
  // record.
  if (manage && !is_web_link(*manage)) manage.reset();
  // A pasted link carries no files and no size. Pasting the link of an upload
  // again must not wipe that upload's figures, expiry and album, so such a row
  // leaves an uploaded record as it is; any other row replaces the old one.
  return db_.run(
      "INSERT INTO shares(short_code, url, created_unix, file_count, bytes, expires_at, note, manage_url, album_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(short_code) DO UPDATE SET url = excluded.url, created_unix = excluded.created_unix, "
      "file_count = excluded.file_count, bytes = excluded.bytes, expires_at = excluded.expires_at, "
      "note = excluded.note, manage_url = excluded.manage_url, album_id = excluded.album_id "
      "WHERE NOT (excluded.file_count = 0 AND excluded.bytes = 0 AND (shares.file_count <> 0 OR shares.bytes <> 0))",
      std::string_view(row.short_code), std::string_view(row.url), row.created_unix, row.file_count, row.bytes,
      row.expires_at, row.note, manage, row.album_id);
}

// Newest first; rows with the same creation second come in no fixed order.
Result<std::vector<ShareRow>> Catalog::list_shares(int64_t limit) {
  TRY_ASSIGN(st,
             db_.cached(std::string("SELECT ") + SHARE_COLUMNS + " FROM shares ORDER BY created_unix DESC LIMIT ?1"));
  if (auto b = st->bind(1, limit); !b) return b.error();
  return read_shares(*st);
}

Result<std::vector<ShareRow>> Catalog::shares_of_album(std::string_view album_id, int64_t limit) {
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + SHARE_COLUMNS +
                            " FROM shares WHERE album_id = ?1 ORDER BY created_unix DESC LIMIT ?2"));
  if (auto b = st->bind_all(album_id, limit); !b) return b.error();
  return read_shares(*st);
}

// An unknown code is a success holding an empty optional; an error means that the read itself
// failed.
Result<std::optional<ShareRow>> Catalog::get_share(std::string_view short_code) {
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + SHARE_COLUMNS + " FROM shares WHERE short_code = ?1"));
  if (auto b = st->bind(1, short_code); !b) return b.error();
  TRY_ASSIGN(rows, read_shares(*st));
  if (rows->empty()) return std::optional<ShareRow>();
  return std::optional<ShareRow>(std::move(rows->front()));
}

Result<void> Catalog::delete_share(std::string_view short_code) {
  return db_.run("DELETE FROM shares WHERE short_code = ?1", short_code);
}

}  // namespace tessiva::core
