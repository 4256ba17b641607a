// The shared hash, album and subject id forms, the id counter and the face id check.
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include "core/ids.h"

using namespace tessiva::core;

TEST(Ids, WorkedExamples) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The first row rebuilds an item id from its parts, with a separator after the path as well as
  // before it, and must give the id that item_id_for_path gives for that path.
  const Case cases[] = {
      {"item id form", hex16(HashInput().text("local").sep().text("\\\\?\\C:\\Photos\\cat.jpg").sep().hash()),
       "4f4fb12e9b8d965f"},
      {"album, counter 0", album_id_for("Holiday 2024", 1700000000, 0), "alb_f87dca7bcd5c0c07"},
      {"album, counter 1", album_id_for("Holiday 2024", 1700000000, 1), "alb_80f3c6b9c7a49b4d"},
      {"hex keeps leading zeros", hex16(0xabcULL), "0000000000000abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Ids, SubjectIdHashesKindNameTimeAndCounter) {
  const std::string base = subject_id_for("human", "Ann", 1700000000, 5);
  // The two numbers go in as fixed eight-byte fields, so they need no separator between them; the
  // texts, whose length varies, are each closed by one.
  EXPECT_EQ(base, hex16(HashInput().text("human").sep().text("Ann").sep().le64(1700000000).le64(5).hash()));
  EXPECT_TRUE(is_face_id(base));  // 16 lower-case hex digits, no prefix
  EXPECT_NE(base, subject_id_for("pet", "Ann", 1700000000, 5));
  EXPECT_NE(base, subject_id_for("human", "Ann", 1700000001, 5));
  EXPECT_NE(base, subject_id_for("human", "Ann", 1700000000, 6));
  // The separator keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(subject_id_for("ab", "c", 0, 0), subject_id_for("a", "bc", 0, 0));
  // Negative times hash as two's complement.
  EXPECT_EQ(subject_id_for("pet", "x", -1, 0),
            hex16(HashInput().text("pet").sep().text("x").sep().le64(~0ULL).le64(0).hash()));
}

TEST(Ids, CounterYieldsEachValueOnceAcrossThreads) {
  IdCounter counter;
  EXPECT_EQ(counter.take(), 0u);
  EXPECT_EQ(counter.take(), 1u);
  counter.reset_for_tests(100);
  EXPECT_EQ(counter.peek(), 100u);

  constexpr int kThreads = 4, kEach = 1000;
  // Sized before the threads start, and each thread appends only to its own list, so the lists
  // need no lock.
  std::vector<std::vector<uint64_t>> seen(kThreads);
  {
    // A jthread joins in its destructor, so the end of this block waits for all four threads
    // before seen is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) seen[t].push_back(counter.take());
      });
  }
  // A value handed out twice would collapse here and leave fewer than 4000; the counter standing
  // at 4100 afterwards shows that none was skipped.
  std::unordered_set<uint64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(counter.peek(), 100u + kThreads * kEach);
}

TEST(Ids, FaceIdCheck) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"0123456789abcdef", true},  {"ffffffffffffffff", true},   {"0123456789ABCDEF", false},
      {"0123456789abcde", false},  {"0123456789abcdef0", false}, {"", false},
      {"../../etc/passwd", false}, {"0123456789abcdeg", false},  {"01234567/9abcdef", false},
      {"01234567 9abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_face_id(c.id), c.ok);
  }
  // Kept out of the table because a const char* would end at the NUL and fail by its length of 15;
  // the explicit 16 leaves the NUL itself as the reason to refuse.
  EXPECT_FALSE(is_face_id(std::string_view("0123456789abcde\0", 16)));
}
