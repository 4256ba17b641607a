// Clean-up of the texts the local models write: splitting a vision answer into
// its TEXT and DESCRIPTION sections, collapsing decode loops (a phrase repeated
// over and over), stock openings of scene lines, present-or-absent texts,
// de-duplicated on-screen texts, the short caption preview and the word sets
// that compare scene lines. Every function is pure: text in, text out, no I/O,
// no state, any thread. Requests to the models live in vision.h.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessiva::app {

// The two section labels the description prompt asks the model for, as found
// in an answer (ASCII letters compared without case).
inline constexpr std::string_view CAPTION_TEXT_LABEL = "text:";
inline constexpr std::string_view CAPTION_DESCRIPTION_LABEL = "description:";
// The label under which a video's stored transcript shows the legible text of
// its frames; it is not a leaked section label.
inline constexpr std::string_view ON_SCREEN_TEXT_LABEL = "On-screen text: ";

// A vision answer split into its sections. A section is absent when the answer
// had nothing usable for it; a present section is never empty.
struct CaptionSections {
  std::optional<std::string> description;
  std::optional<std::string> text;  // the legible text the model transcribed
  bool operator==(const CaptionSections&) const = default;
};

// ---- Sections
// `s` trimmed of Unicode white space; absent when that is empty or is the word
// "none" in any ASCII letter case.
std::optional<std::string> non_empty_text(std::string_view s);

// Splits an answer at every "text:" and "description:" (ASCII case ignored,
// also inside a longer word). Each section runs to the next label; text before
// the first label is dropped. An answer without labels is all description.
CaptionSections parse_caption_sections(std::string_view reply);

// One section from its pieces: each present piece has its decode loops
// collapsed and is trimmed; empty pieces, "none" and repeats of a kept piece
// (same bytes ignoring ASCII case) are dropped; the rest joined by one space.
std::optional<std::string> clean_caption_section(const std::vector<std::optional<std::string>>& pieces);

// ---- Length
// The most of one caption section (or tidied timeline) that is kept: a model
// that runs on writes megabytes, which would swell the catalog and every page
// that reads the item.
inline constexpr size_t CAPTION_MAX_BYTES = 16 * 1024;
// `s` cut to at most `max_bytes` bytes, never inside a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view s, size_t max_bytes);

// ---- Decode loops
// Applies collapse_repeated_phrase_runs to every line (split at "\n"; a "\r"
// stays part of its line). The number of lines never changes.
std::string collapse_decode_loops(std::string_view text);

// Three or more back-to-back copies of a phrase of 1 to 8 words (ASCII case
// ignored) shrink to the first copy; two copies stay. A line of three or more
// words comes back with single spaces between its words; shorter lines are
// only trimmed.
std::string collapse_repeated_phrase_runs(std::string_view line);

// ---- Scene lines and on-screen text
// `s` trimmed, without a stock opening such as "The image shows" and one
// following "a ", "an " or "that ", its first character upper-cased (full
// Unicode mapping). Text without such an opening comes back only trimmed.
std::string strip_caption_opening(std::string_view s);

// The present items trimmed, without empty ones and without later repeats of
// an earlier item (compared after full Unicode lower-casing), first seen first.
std::vector<std::string> unique_texts(const std::vector<std::optional<std::string>>& items);

// The words of `s` joined by single spaces, cut to at most `max_chars`
// characters (Unicode scalar values, never inside one).
std::string caption_preview(std::string_view s, size_t max_chars);
inline constexpr size_t CAPTION_PREVIEW_CHARS = 200;

// The distinct pieces of at least 3 bytes of `s` lower-cased (full Unicode),
// split at every character that is neither alphabetic nor numeric.
std::set<std::string> scene_word_set(std::string_view s);

// ---- Unicode helpers
// Full Unicode upper-casing by the root locale's rules ("ß" becomes "SS").
std::string unicode_upper(std::string_view s);

}  // namespace tessiva::app
