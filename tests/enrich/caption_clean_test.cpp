// Caption clean-up: section splitting, decode loops, openings, de-duplication,
// previews and word sets, with the Unicode cases ASCII-only code gets wrong.
#include <gtest/gtest.h>

#include "app/enrich/caption_clean.h"

namespace tessiva::app {
namespace {

using Opt = std::optional<std::string>;

// Checks the functions that turn a model's raw caption reply into text fit to show and search.
// Most are table tests of plain text in and text out, with std::nullopt for "nothing left". The
// functions build on one another's rules: splitting into sections also drops repeats and collapses
// decode loops. Two rules differ between functions and are easy to mix up: whether case is ignored
// for ASCII alone or for all of Unicode, and whether lengths count bytes or characters.
TEST(NonEmptyText, AbsentForBlankAndNone) {
  struct Case {
    const char* name;
    std::string in;
    Opt want;
  };
  // "None" in any case means absent, but only when it is the whole text after trimming; "none."
  // has one more character and is kept.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"spaces only", "   \t\n", std::nullopt},
      {"None between spaces", "  None ", std::nullopt},
      {"NONE", "NONE", std::nullopt},
      {"none with a dot is text", "none.", "none."},
      {"trimmed", "\u00a0 a cat \u3000", "a cat"},  // no-break and ideographic spaces are white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(non_empty_text(c.in), c.want);
  }
}

TEST(ParseCaptionSections, SplitsAtLabelsInAnyOrderAndCase) {
  struct Case {
    const char* name;
    std::string reply;
    // The expected pairs hold the description first and the text second, whatever order the reply
    // uses.
    CaptionSections want;
  };
  // A label is matched anywhere, even inside a word: "context: EXIT" splits at "text:" and leaves
  // "a sign with con". Words before the first label are dropped, but a reply without labels
  // becomes the description as a whole. Pieces under the same label are joined with a blank, and a
  // repeat that differs in case is left out.
  const Case cases[] = {
      {"text none", "TEXT: none\nDESCRIPTION: A red bus on a street.", {"A red bus on a street.", std::nullopt}},
      {"order does not matter", "DESCRIPTION: a dog\nTEXT: STOP", {"a dog", "STOP"}},
      {"repeated label, one kept", "Description: a cat\ndescription: A CAT", {"a cat", std::nullopt}},
      {"empty span skipped", "TEXT:DESCRIPTION: x", {"x", std::nullopt}},
      {"no labels: all description", "Two people on a beach", {"Two people on a beach", std::nullopt}},
      {"preamble dropped", "Sure! Here you go.\nTEXT: OPEN\nDESCRIPTION: a shop door", {"a shop door", "OPEN"}},
      {"label inside a word", "DESCRIPTION: a sign with context: EXIT", {"a sign with con", "EXIT"}},
      {"two text pieces joined", "TEXT: EXIT\nDESCRIPTION: a hall\nTEXT: 12", {"a hall", "EXIT 12"}},
      {"loop inside a section collapsed", "DESCRIPTION: a dog dog dog dog runs", {"a dog runs", std::nullopt}},
      {"only blank sections", "TEXT:   \nDESCRIPTION: none", {std::nullopt, std::nullopt}},
      {"empty reply", "", {std::nullopt, std::nullopt}},
      // Non-ASCII text before a label keeps every byte position right.
      {"non-ASCII before labels", "Ünïcode\nDESCRIPTION: café au lait\nTEXT: ÉTÉ", {"café au lait", "ÉTÉ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_caption_sections(c.reply), c.want);
  }
}

TEST(CleanCaptionSection, DropsBlanksNoneAndRepeats) {
  // Pieces are trimmed and then compared whole. "open" repeats "OPEN" and goes, while "Open now"
  // merely contains it and stays.
  EXPECT_EQ(clean_caption_section({"  OPEN ", std::nullopt, "", "none", "open", "Open now"}), Opt("OPEN Open now"));
  EXPECT_EQ(clean_caption_section({}), std::nullopt);
  EXPECT_EQ(clean_caption_section({std::nullopt, " NONE "}), std::nullopt);
  // Repeats are compared byte for byte apart from ASCII case: "É" and "é" differ.
  EXPECT_EQ(clean_caption_section({"ÉTÉ", "été"}), Opt("ÉTÉ été"));
}

TEST(CollapseRepeatedPhraseRuns, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Three or more copies in a row shrink to the first one; two copies are left alone, as people do
  // write "very very good". Phrases of one to eight words are tried, shortest first, so "x y" four
  // times becomes a single "x y". "Été été été" stays because its first word differs in bytes,
  // which leaves two equal copies. A line of two words cannot hold three copies and is just
  // trimmed, keeping its inner blanks.
  const Case cases[] = {
      {"one word", "the the the cat", "the cat"},
      {"two copies stay", "go go", "go go"},
      {"two copies in a longer line stay", "very very good", "very very good"},
      {"blanks and tabs rejoined", "a  b\tc", "a b c"},
      {"case ignored, first spelling kept", "Nice day nice day NICE DAY", "Nice day"},
      {"shortest phrase first", "x y x y x y x y z", "x y z"},
      {"eight-word phrase", "a b c d e f g h a b c d e f g h a b c d e f g h end", "a b c d e f g h end"},
      {"nine-word phrase is too long", "a b c d e f g h i a b c d e f g h i a b c d e f g h i",
       "a b c d e f g h i a b c d e f g h i a b c d e f g h i"},
      {"runs later in the line", "we went went went went home", "we went home"},
      {"short line only trimmed", "  a   b  ", "a   b"},
      {"Unicode spaces split words", "ja\u3000ja\u3000ja nein", "ja nein"},
      {"non-ASCII letters compared by bytes", "Été été été fin", "Été été été fin"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collapse_repeated_phrase_runs(c.in), c.want);
  }
}

TEST(CollapseDecodeLoops, KeepsEveryLine) {
  // Lines are handled one at a time, so a loop is not followed across a line break and the blank
  // line between the two stays.
  EXPECT_EQ(collapse_decode_loops("la la la\n\nstop  stop stop now"), "la\n\nstop now");
  EXPECT_EQ(collapse_decode_loops("a b c\r\nd"), "a b c\nd");  // "\r" is white space at a line's end
  // A lone newline separates two empty lines, and both survive.
  EXPECT_EQ(collapse_decode_loops("\n"), "\n");
}

TEST(StripCaptionOpening, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // After an opening, one article or "that" goes too, and the first letter is upper-cased. Text
  // without an opening is trimmed but not capitalised. The opening is a plain prefix, so "The
  // image is" also matches in "The image isn't clear" and leaves "N't clear". The article needs a
  // blank after it, so a final "that" is kept. Upper-casing can lengthen the text, as "ß" becomes
  // "SS".
  const Case cases[] = {
      {"opening and article", "The image shows a man riding a horse", "Man riding a horse"},
      {"extra spaces", "The image shows  an  old car", "Old car"},
      {"no opening", "A man riding a horse", "A man riding a horse"},
      {"no opening, trimmed only", "  a dog  ", "a dog"},
      {"opening alone", "The image shows", ""},
      {"article needs its space", "this image shows that", "That"},
      {"first matching opening wins", "THE IMAGE APPEARS TO BE a beach", "Beach"},
      {"plain prefix test", "The image isn't clear", "N't clear"},
      {"near miss is no opening", "The image shown here", "The image shown here"},
      {"that removed", "It appears to be that kind of day", "Kind of day"},
      {"full Unicode upper-casing", "The scene shows ßtraße", "SStraße"},
      {"accented first letter", "The photo shows élan", "Élan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_caption_opening(c.in), c.want);
  }
}

TEST(UniqueTexts, KeepsFirstSpellingOnce) {
  // Texts are trimmed before they are compared, so " exit " repeats "EXIT". Blank and absent
  // entries are skipped.
  EXPECT_EQ(unique_texts({"EXIT", " exit ", std::nullopt, "", "Exit 5"}), (std::vector<std::string>{"EXIT", "Exit 5"}));
  // Full Unicode lower-casing: "ÉTÉ" and "été" are one text.
  EXPECT_EQ(unique_texts({"ÉTÉ", "été", "  "}), (std::vector<std::string>{"ÉTÉ"}));
  EXPECT_TRUE(unique_texts({}).empty());
}

TEST(CaptionPreview, CountsCharactersNotBytes) {
  std::string words;
  // Runs of white space shrink to one blank, so each word takes five characters. The cut at 200
  // falls right after the blank that follows the 40th word, and the expected size shows that this
  // last blank is kept.
  for (int i = 0; i < 60; ++i) words += "abcd  ";  // 60 words, two spaces apart
  const std::string preview = caption_preview(words, CAPTION_PREVIEW_CHARS);
  EXPECT_EQ(preview.size(), 200u);
  EXPECT_EQ(preview.substr(0, 10), "abcd abcd ");

  // 150 two-byte characters: the cut counts characters and never splits one.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";
  // The first 150 characters and the blank use 151 of the 200, leaving 49 characters of two bytes
  // each from the second run.
  EXPECT_EQ(caption_preview(accents + " " + accents, 200), accents + " " + accents.substr(0, 49 * 2));
  EXPECT_EQ(caption_preview("  a\n\tb  ", 200), "a b");
  EXPECT_EQ(caption_preview("", 200), "");
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string in;
    size_t max_bytes;
    std::string want;
  };
  // The limit counts bytes, and a cut that falls inside a character moves back to its start. In
  // "abc\xc3\xa9" a limit of 4 lands between the two bytes of the last character, so "abc"
  // remains. If the first character is already longer than the limit, the result is empty.
  const Case cases[] = {
      {"shorter", "kayak", 8, "kayak"},
      {"exactly as long", "kayak", 5, "kayak"},
      {"ascii cut", "kayaks", 5, "kayak"},
      {"cut after a two-byte character", "ab\xc3\xa9z", 4, "ab\xc3\xa9"},
      {"cut inside a two-byte character", "abc\xc3\xa9", 4, "abc"},
      {"cut inside a three-byte character", "a\xe2\x82\xac", 3, "a"},
      {"cut inside a four-byte character", "a\xf0\x9f\x9b\xb6", 4, "a"},
      {"cut before a character", "a\xf0\x9f\x9b\xb6", 1, "a"},
      {"nothing kept", "\xe2\x82\xac", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_at_char_boundary(c.in, c.max_bytes), c.want);
  }
}

TEST(SceneWordSet, LowerCasedAlphanumericPieces) {
  // Pieces shorter than three bytes are left out, which removes "a" and "2", and the two spellings
  // of "dog" become one entry.
  EXPECT_EQ(scene_word_set("A dog, a DOG & 2 cats!"), (std::set<std::string>{"dog", "cats"}));
  // Letters and numbers of every script count; pieces are measured in bytes.
  EXPECT_EQ(scene_word_set("Ein Hund läuft über die Straße 123"),
            (std::set<std::string>{"ein", "hund", "läuft", "über", "die", "straße", "123"}));
  // The two characters of "日本" take six bytes and pass the length rule, while "ok" and "go" have
  // two bytes each. "№" is a symbol and not a letter or number, so it separates, and the "5" after
  // it is too short.
  EXPECT_EQ(scene_word_set("日本 ok-go №5"), (std::set<std::string>{"日本"}));
  EXPECT_TRUE(scene_word_set("").empty());
}

}  // namespace
}  // namespace tessiva::app
