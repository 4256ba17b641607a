// Full-text search: turning what the user typed into an FTS5 match expression
// and running it ranked by bm25. The search text of an item and the rewrite of
// its full-text row live with the ingest code; this file only reads the index.
#include "core/catalog.h"
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

namespace tessiva::core {

namespace {

// Queries shorter than this many characters (after trimming) are not searched.
constexpr size_t MIN_QUERY_CHARS = 3;

// Letters and digits are what a term may hold: the Unicode alphabetic property
// and the three numeric categories. Everything else (spaces, punctuation,
// symbols, the apostrophe, the underscore, ill-formed bytes) only separates.
bool is_letter_or_digit(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Full lower-case mapping of one run (one character may become several; a
// capital sigma ending the run becomes the final form). The root locale keeps
// the mapping the same on every machine.
std::string lower_run(std::string_view run) {
  bool ascii = true;
  for (unsigned char ch : run) ascii = ascii && ch < 0x80;
  if (ascii) {
    return ascii_lower(run);
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Calls f(run) for every maximal run of letters and digits, in text order.
template <class F>
void for_each_run(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0, run_start = -1;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (is_letter_or_digit(c)) {
      if (run_start < 0) run_start = at;
    } else if (run_start >= 0) {
      f(text.substr(static_cast<size_t>(run_start), static_cast<size_t>(at - run_start)));
      run_start = -1;
    }
  }
  if (run_start >= 0) f(text.substr(static_cast<size_t>(run_start)));
}

// Number of characters; an ill-formed byte sequence counts as one each.
size_t count_chars(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto len = static_cast<int32_t>(text.size());
  size_t n = 0;
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
  }
  return n;
}

// The phrase term of one quoted part: its runs lower-cased, joined by spaces, in
// double quotes. Nothing when the part holds no letter or digit.
void push_phrase_term(std::string_view quoted, std::vector<std::string>& terms) {
  std::string phrase;
  for_each_run(quoted, [&](std::string_view run) {
    if (!phrase.empty()) phrase += ' ';
    phrase += lower_run(run);
  });
  if (!phrase.empty()) terms.push_back('"' + phrase + '"');
}

}  // namespace

void push_prefix_terms(std::string_view text, std::vector<std::string>& terms) {
  for_each_run(text, [&](std::string_view run) { terms.push_back(lower_run(run) + '*'); });
}

// Terms hold only letters, digits, "*", spaces and the enclosing quotes, so no
// user text can reach FTS5's query syntax: nothing needs escaping and a query of
// punctuation alone yields no expression rather than a syntax error.
std::string fts_match_expression(std::string_view query) {
  std::string_view rest = trim_unicode(query);
  if (count_chars(rest) < MIN_QUERY_CHARS) return {};
  std::vector<std::string> terms;
  for (;;) {
    size_t open = rest.find('"');
    if (open == std::string_view::npos) break;
    push_prefix_terms(rest.substr(0, open), terms);
    size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) {
      push_prefix_terms(rest.substr(open + 1), terms);
      rest = {};
      break;
    }
    push_phrase_term(rest.substr(open + 1, close - open - 1), terms);
    rest = rest.substr(close + 1);
  }
  push_prefix_terms(rest, terms);

  std::string expr;
  for (const auto& t : terms) {
    if (!expr.empty()) expr += ' ';
    expr += t;
  }
  return expr;
}

Result<std::vector<std::string>> Catalog::fts_search(std::string_view query, int64_t limit) {
  std::vector<std::string> ids;
  std::string expr = fts_match_expression(query);
  if (expr.empty()) return ids;
  TRY_ASSIGN(st, db_.cached("SELECT id FROM media_fts WHERE media_fts MATCH ?1 ORDER BY bm25(media_fts) LIMIT ?2"));
  if (auto b = st->bind_all(std::string_view(expr), limit); !b) return b.error();
  return st->column_texts();
}

}  // namespace tessiva::core
