// Caption clean-up. White space is Unicode's White_Space property and letter
// and number classes come from ICU; only the label and "none" comparisons fold
// ASCII letters alone, so byte positions in the answer never shift.
#include "app/enrich/caption_clean.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/text.h"

namespace tessiva::app {

namespace {

// Turns raw model answers into short texts fit to store and compare. parse_caption_sections cuts
// an answer at its labels and passes the pieces to clean_caption_section, which collapses repeated
// phrases line by line, drops useless pieces and joins the rest. Opening removal, de-duplication,
// byte cuts, previews and word sets are separate entry points that can be called in any order,
// since no state is kept. The word helpers pass views into the text they were given, so that text
// must outlive the views.
constexpr size_t MAX_PHRASE_WORDS = 8;
constexpr size_t MIN_LOOP_COPIES = 3;
constexpr size_t MIN_SCENE_WORD_BYTES = 3;

// Stock openings of the model's scene lines, tried in this order.
constexpr std::string_view OPENINGS[] = {
    "the image shows",   "the image appears to be", "the image is",     "this image shows", "the photo shows",
    "the picture shows", "the image depicts",       "it appears to be", "the scene shows",
};
// One of these may follow an opening; each needs its space.
constexpr std::string_view ARTICLES[] = {"a ", "an ", "that "};

bool is_none(std::string_view s) { return ascii_iequal(s, "none"); }

// The code point at byte `i` of `s` (negative for an invalid sequence) and the
// position after it.
UChar32 next_code_point(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  // U8_NEXT reads a byte before it checks the end, so `i` must be below the size on entry. It
  // moves at least one byte forward even on an invalid sequence, which is what ends the loops
  // built on it.
  U8_NEXT(p, at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

// The sign test makes invalid bytes count as part of a word, so split_words keeps them instead of
// losing them.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Words of `s` split at runs of white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const size_t at = i;
    const UChar32 c = next_code_point(s, i);
    if (is_space(c)) {
      // The word ends at `at`, the position before the space was read, because a Unicode space may
      // be several bytes long.
      if (in_word) words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k) out.push_back(' ');
    out.append(words[k]);
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!is_space(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

// How many times the `k`-word phrase at `i` occurs back to back from `i` on.
size_t phrase_copies(const std::vector<std::string_view>& w, size_t i, size_t k) {
  // Starts at 1 for the phrase itself, so the caller must ensure that `k` words exist at `i`. An
  // incomplete last copy does not count: "a b a b a" with `k` 2 gives 2.
  size_t copies = 1;
  for (size_t at = i + k; at + k <= w.size(); at += k) {
    bool same = true;
    for (size_t j = 0; j < k && same; ++j) same = ascii_iequal(w[i + j], w[at + j]);
    if (!same) break;
    ++copies;
  }
  return copies;
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  // The alphabetic property leaves out most number characters, so the three number classes are
  // added; "7" and "½" both pass.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string unicode_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "i" would
  // become a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> non_empty_text(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  if (t.empty() || is_none(t)) return std::nullopt;
  return std::string(t);
}

CaptionSections parse_caption_sections(std::string_view reply) {
  struct Label {
    size_t at;
    size_t len;
    bool is_text;
  };
  // A lower-cased copy of the same length: ASCII folding keeps every position.
  const std::string folded = ascii_lower(reply);
  std::vector<Label> found;
  for (const bool is_text : {true, false}) {
    const std::string_view label = is_text ? CAPTION_TEXT_LABEL : CAPTION_DESCRIPTION_LABEL;
    for (size_t at = folded.find(label); at != std::string::npos; at = folded.find(label, at + label.size())) {
      found.push_back({at, label.size(), is_text});
    }
  }
  CaptionSections out;
  if (found.empty()) {
    out.description = clean_caption_section({std::string(reply)});
    return out;
  }
  // The search collects one kind of label after the other, so positions are out of order until
  // this sort, and each section's end is read from the entry that follows.
  std::sort(found.begin(), found.end(), [](const Label& a, const Label& b) { return a.at < b.at; });
  std::vector<std::optional<std::string>> text_pieces, description_pieces;
  for (size_t k = 0; k < found.size(); ++k) {
    // "TEXT: Exit DESCRIPTION: A door" has labels at 0 and 11, so the text runs from byte 5 to 11
    // and the description from 23 to the end.
    const size_t start = found[k].at + found[k].len;
    const size_t end = k + 1 < found.size() ? found[k + 1].at : reply.size();
    // Labels with nothing between them, or one that closes the answer, add no piece.
    if (start >= end) continue;
    std::string piece(trim_unicode(reply.substr(start, end - start)));
    (found[k].is_text ? text_pieces : description_pieces).emplace_back(std::move(piece));
  }
  out.description = clean_caption_section(description_pieces);
  out.text = clean_caption_section(text_pieces);
  return out;
}

std::optional<std::string> clean_caption_section(const std::vector<std::optional<std::string>>& pieces) {
  std::vector<std::string> kept;
  for (const auto& piece : pieces) {
    if (!piece) continue;
    // Loops are collapsed before the "none" test, so "none none none" first shrinks to "none" and
    // is then dropped.
    std::string cleaned(trim_unicode(collapse_decode_loops(*piece)));
    if (cleaned.empty() || is_none(cleaned)) continue;
    const bool repeat =
        std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return ascii_iequal(k, cleaned); });
    if (!repeat) kept.push_back(std::move(cleaned));
  }
  std::string joined;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k) joined.push_back(' ');
    joined.append(kept[k]);
  }
  // With no piece kept the joined string is empty, and this turns it into an absent section.
  return non_empty_text(joined);
}

std::string collapse_decode_loops(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t nl = text.find('\n', pos);
    out += collapse_repeated_phrase_runs(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

std::string collapse_repeated_phrase_runs(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  // Fewer than three words cannot hold three copies, so the line skips the rebuild and keeps its
  // inner spacing.
  if (words.size() <= 2) return std::string(trim_unicode(line));
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < words.size()) {
    // Three copies of a phrase need three times its words: with 7 words left, phrases of up to 2
    // are tried. This also keeps phrase_copies within the list.
    const size_t kmax = std::min((words.size() - i) / MIN_LOOP_COPIES, MAX_PHRASE_WORDS);
    bool collapsed = false;
    // For six times "ha" a length of 1 finds six copies and leaves one "ha"; starting with length
    // 2 would leave "ha ha".
    for (size_t k = 1; k <= kmax; ++k) {  // shortest phrase first
      const size_t copies = phrase_copies(words, i, k);
      if (copies >= MIN_LOOP_COPIES) {
        kept.insert(kept.end(), words.begin() + static_cast<ptrdiff_t>(i),
                    words.begin() + static_cast<ptrdiff_t>(i + k));
        // Skips the whole run, not just three copies, and goes on with what follows: "a b a b a b
        // a" becomes "a b a".
        i += copies * k;
        collapsed = true;
        break;
      }
    }
    if (!collapsed) kept.push_back(words[i++]);
  }
  return join_words(kept);
}

std::string strip_caption_opening(std::string_view s) {
  std::string_view rest = trim_unicode(s);
  const auto opening = std::find_if(std::begin(OPENINGS), std::end(OPENINGS),
                                    [&](std::string_view o) { return starts_with_ascii_nocase(rest, o); });
  if (opening == std::end(OPENINGS)) return std::string(rest);
  rest = trim_start(rest.substr(opening->size()));
  for (std::string_view article : ARTICLES) {
    if (starts_with_ascii_nocase(rest, article)) {
      rest = trim_start(rest.substr(article.size()));
      // Only one article is removed: "The image shows that a dog runs" becomes "A dog runs".
      break;
    }
  }
  // An opening with nothing after it gives an empty string, and next_code_point below needs at
  // least one byte.
  if (rest.empty()) return {};
  size_t after_first = 0;
  (void)next_code_point(rest, after_first);
  return unicode_upper(rest.substr(0, after_first)) + std::string(rest.substr(after_first));
}

std::vector<std::string> unique_texts(const std::vector<std::optional<std::string>>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;  // lower-cased forms of the texts taken
  for (const auto& item : items) {
    if (!item) continue;
    const std::string_view t = trim_unicode(*item);
    if (t.empty()) continue;
    // The set holds the folded form while the output keeps the first spelling: "Exit" followed by
    // "EXIT" gives "Exit".
    if (!seen.insert(unicode_lower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The text is longer than the limit here, so reading s[end] stays in range. "aé" is 3 bytes; a
  // limit of 2 lands inside "é", steps back to 1 and gives "a".
  size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character
  // that would be split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string caption_preview(std::string_view s, size_t max_chars) {
  const std::string joined = join_words(split_words(s));
  size_t i = 0;
  // Characters are counted after the words are joined, so a long run of white space costs one
  // character of the limit.
  for (size_t chars = 0; chars < max_chars && i < joined.size(); ++chars) (void)next_code_point(joined, i);
  return joined.substr(0, i);
}

std::set<std::string> scene_word_set(std::string_view s) {
  // Lower-casing can change byte lengths, so all positions and the minimum length below refer to
  // this copy, not to `s`.
  const std::string lower = unicode_lower(s);
  std::set<std::string> words;
  size_t i = 0, start = 0;
  auto take = [&](size_t end) {
    // The minimum is in bytes: "of" is dropped, while a single Chinese character of 3 bytes is
    // kept. Empty pieces between neighbouring separators fall out here too.
    if (end - start >= MIN_SCENE_WORD_BYTES) words.emplace(lower.substr(start, end - start));
  };
  while (i < lower.size()) {
    const size_t at = i;
    if (!is_alphanumeric(next_code_point(lower, i))) {
      take(at);
      start = i;
    }
  }
  // The last word has no separator after it, so the loop has not taken it yet.
  take(lower.size());
  return words;
}

}  // namespace tessiva::app
