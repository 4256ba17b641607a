// The ASCII case helpers: only A-Z and a-z fold, every other byte (UTF-8
// included) is compared as it is, and lengths never change.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text.h"

using namespace tessiva;

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::string_view a, b;
    bool equal;
  };
  // The bracket and at-sign rows catch a fold that merely sets bit 0x20: [ is 0x5B and { is 0x7B.
  // The same goes for À and à, whose second UTF-8 bytes are 0x80 and 0xA0.
  const Case cases[] = {
      {"letters of either case", "Content-Range", "content-RANGE", true},
      {"same bytes", "none", "none", true},
      {"both empty", "", "", true},
      {"a trailing blank counts", "Alice", "Alice ", false},
      {"different letters", "none", "nona", false},
      {"Latin-1 capitals do not fold", "\u00c0lice", "\u00e0lice", false},
      {"the byte after Z is no letter", "[", "{", false},
      {"the byte before A is no letter", "@", "`", false},
      {"digits and signs stay", "h264-AAC", "H264-aac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal);
    EXPECT_EQ(ascii_iequal(c.b, c.a), c.equal);
    // Ties the two helpers together: texts are equal without case exactly when their lowered forms
    // are the same bytes.
    EXPECT_EQ(ascii_lower(c.a) == ascii_lower(c.b), c.equal);
  }
}

TEST(AsciiCase, LowerKeepsLengthAndEveryOtherByte) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string want;
  };
  const Case cases[] = {
      {"mixed letters", "JPEG.Jpg", "jpeg.jpg"},
      {"UTF-8 stays byte for byte", "\u00c9T\u00c9 Caf\u00c9", "\u00c9t\u00c9 caf\u00c9"},
      {"edges of the range", "@AZ[`az{", "@az[`az{"},
      {"embedded zero byte", std::string_view("A\0B", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_lower(c.input), c.want);
  }
  // Holds the one-character form to being usable at compile time; \xc3 is negative where char is
  // signed and must still come back unchanged.
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('\xc3') == '\xc3');
}

TEST(AsciiCase, PrefixOfLowerCaseText) {
  struct Case {
    const char* name;
    std::string_view s, lower_prefix;
    bool want;
  };
  // The prefixes are all in lower case already; capitals occur only in s. The two bytes of İ must
  // not match the single byte i, though Unicode case rules relate the letters.
  const Case cases[] = {
      {"scheme in capitals", "HTTPS://host/", "https://", true},
      {"whole text", "tel:", "tel:", true},
      {"empty prefix", "anything", "", true},
      {"text shorter than the prefix", "htt", "http", false},
      {"different scheme", "ftp://host/", "http", false},
      {"Unicode capital is no letter", "\u0130mage", "image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(starts_with_ascii_nocase(c.s, c.lower_prefix), c.want);
  }
}

TEST(AsciiTrim, CutsOnlyTheGivenBlanksAtTheEnds) {
  struct Case {
    const char* name;
    std::string_view in, blanks, want;
  };
  // Trimming stops at the first byte outside blanks, so with space and tab alone a leading \r
  // shields the space behind it and a final \n the tab before it. The explicit lengths keep the
  // literals with \0 from ending there.
  const Case cases[] = {
      {"every ASCII blank by default", " \t\r\n\v\fvalue \t\r\n\v\f", ASCII_BLANKS, "value"},
      {"inner blanks stay", "  a b\tc  ", ASCII_BLANKS, "a b\tc"},
      {"only blanks", " \t\r\n", ASCII_BLANKS, ""},
      {"empty", "", ASCII_BLANKS, ""},
      {"a header's space and tab only", "\r bytes=0-9\t\n", " \t", "\r bytes=0-9\t\n"},
      {"no-break space is no ASCII blank", "\u00a0x\u00a0", ASCII_BLANKS, "\u00a0x\u00a0"},
      {"a NUL byte is kept", std::string_view("\0x ", 3), ASCII_BLANKS, std::string_view("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_ascii(c.in, c.blanks), c.want);
  }
}
