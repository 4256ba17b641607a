// Item ids and the media classifier.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/identity.h"

using namespace tessiva::core;

namespace {

// A plain, byte-at-a-time SipHash-c-d written from the algorithm's description,
// kept apart from the code under test so the two can check each other.
uint64_t reference_siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const std::string& msg) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
  // Captures v by reference, so each call advances the one shared state. The statements depend on
  // their order: v[1] ^= v[0], for one, needs the sum already stored in v[0].
  auto sipround = [&] {
    v[0] += v[1];
    v[2] += v[3];
    v[1] = rotl(v[1], 13);
    v[3] = rotl(v[3], 16);
    v[1] ^= v[0];
    v[3] ^= v[2];
    v[0] = rotl(v[0], 32);
    v[2] += v[1];
    v[0] += v[3];
    v[1] = rotl(v[1], 17);
    v[3] = rotl(v[3], 21);
    v[1] ^= v[2];
    v[3] ^= v[0];
    v[2] = rotl(v[2], 32);
  };
  // Pad: zero bytes up to a multiple of 8 less one, then the length mod 256.
  std::string padded = msg;
  while (padded.size() % 8 != 7) padded.push_back('\0');
  // Takes the length from msg, not from padded, which has grown by now. A 28-byte message gets
  // three zero bytes to reach 31, then the byte 28, giving four words; an empty message still
  // gives one word.
  padded.push_back(static_cast<char>(msg.size() & 0xff));
  for (size_t off = 0; off < padded.size(); off += 8) {
    uint64_t m = 0;
    // Builds the word little-endian whatever the host's byte order. Going through unsigned char
    // keeps bytes above 0x7f from sign-extending over the higher ones, and widening first lets the
    // shift reach 56.
    for (int b = 0; b < 8; ++b) m |= uint64_t(static_cast<unsigned char>(padded[off + size_t(b)])) << (8 * b);
    v[3] ^= m;
    for (int i = 0; i < c_rounds; ++i) sipround();
    v[0] ^= m;
  }
  v[2] ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::string reference_id(const std::string& path) {
  // The length 6 takes in the five letters and the 0xff after them. The hashed text is thus 7
  // bytes longer than the path, so a 21-byte path hashes 28 bytes.
  uint64_t h = reference_siphash(1, 3, 0, 0, std::string("local\xff", 6) + path + "\xff");
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

TEST(ItemId, ReferenceHashMatchesThePublishedVector) {
  // The reference itself is checked against the SipHash-2-4 vector of the
  // algorithm's paper (key 00..0f, message 00..0e).
  std::string msg;
  // Fifteen bytes already leave 7 over a multiple of 8, so the reference adds no zeros, only the
  // length byte 15, and hashes two words.
  for (int i = 0; i < 15; ++i) msg.push_back(char(i));
  EXPECT_EQ(reference_siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
}

TEST(ItemId, WorkedExampleAndFixedShape) {
  // The extended-length Windows form of C:\Photos\cat.jpg: 21 bytes.
  std::string path = "\\\\?\\C:\\Photos\\cat.jpg";
  ASSERT_EQ(path.size(), 21u);
  EXPECT_EQ(item_id_for_path(path), "4f4fb12e9b8d965f");
  // No normalisation: another spelling of a path is another id.
  EXPECT_NE(item_id_for_path("/photos/cat.jpg"), item_id_for_path("/photos//cat.jpg"));
  EXPECT_NE(item_id_for_path("/photos/cat.jpg"), item_id_for_path("/photos/Cat.jpg"));
}

TEST(ItemId, AgreesWithTheReferenceOnRandomPaths) {
  std::mt19937 rng(20240703);
  // Pieces are joined as raw bytes: multi-byte characters, a control byte, and 0xff, which is
  // never valid UTF-8 and is also the separator in the hashed text. An id must therefore come from
  // the path's bytes as they stand.
  const std::string pieces[] = {"/", "a", "Z", "0", " ", ".", "\\", "é", "ß", "日本", "🙂", "\xff", "\x01"};
  bool saw_leading_zero = false;
  for (int i = 0; i < 2000; ++i) {
    std::string path;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) path += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(path);
    std::string id = item_id_for_path(path);
    ASSERT_EQ(id, reference_id(path));
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    saw_leading_zero |= id[0] == '0';
  }
  // Hashes below 2^60 occur about once in 16; their ids keep the leading zero.
  EXPECT_TRUE(saw_leading_zero);
}

TEST(MediaKindForExtension, KnownExtensionsOnly) {
  struct Case {
    std::string ext;
    std::optional<MediaKind> want;
  };
  // Leading dots are ignored and ASCII case folds, but nothing else is forgiven: a trailing blank,
  // an inner dot or a Ğ gives no kind.
  const Case cases[] = {
      {"JPG", MediaKind::Image},  {".jpg", MediaKind::Image}, {"..JpEg", MediaKind::Image}, {"MP4", MediaKind::Video},
      {"FLAC", MediaKind::Audio}, {".3GP", MediaKind::Video}, {"jpe", std::nullopt},        {"jfif", std::nullopt},
      {"tif ", std::nullopt},     {"m2ts", std::nullopt},     {"txt", std::nullopt},        {"", std::nullopt},
      {"...", std::nullopt},      {"jp", std::nullopt},       {"jpegs", std::nullopt},      {"JPĞ", std::nullopt},
      {"j.pg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(media_kind_for_extension(c.ext), c.want);
  }
  struct Family {
    MediaKind kind;
    std::vector<std::string> exts;
  };
  const Family families[] = {
      {MediaKind::Image, {"jpg", "png", "gif", "bmp", "tif", "jpeg", "webp", "heic", "heif", "tiff", "avif"}},
      {MediaKind::Video, {"mp4", "mov", "m4v", "avi", "mkv", "wmv", "flv", "3gp", "mpg", "webm", "mpeg"}},
      {MediaKind::Audio,
       {"mp3", "m4a", "wav", "aac", "ogg", "oga", "amr", "caf", "wma", "aif", "flac", "opus", "aiff"}},
  };
  for (const auto& f : families) {
    for (const auto& e : f.exts) {
      SCOPED_TRACE(e);
      EXPECT_EQ(media_kind_for_extension(e), f.kind);
      std::string upper;
      for (char ch : e) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
      EXPECT_EQ(media_kind_for_extension(upper), f.kind);
    }
  }
}

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string in, want;
  };
  // E6 97 is a valid start of a character, so the pair yields one U+FFFD; C0 can't start a
  // character and A0 can't follow ED, so there each byte gets its own. The literals with \xff are
  // split because the hex escape would swallow the b.
  const Case cases[] = {
      {"plain", "plain"},
      {"é日🙂", "é日🙂"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE6\x97", "\xEF\xBF\xBD"},                              // cut-off sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.want);
  }
}
