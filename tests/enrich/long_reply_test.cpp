// A vision model that runs on: its caption is stored cut to a caption's
// length on a character boundary, and the log says so in one line that gives
// the reply's length, never its text.
#include "app/enrich/caption_clean.h"
#include "core/db.h"
#include "support/enrich_run.h"

namespace tessiva {
namespace {

using testing::EnrichRunTest;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST_F(EnrichRunTest, ARunawayCaptionIsStoredCutAndLoggedByLength) {
  // Few words (the stand-in stops at the request's token limit, a word each),
  // none repeated, each long and made of two-byte characters, so a byte cut
  // would split one.
  std::string e_run;
  for (int i = 0; i < 1500; ++i) e_run += "\xc3\xa9";
  std::string words;
  for (int i = 0; words.size() < 200'000; ++i) words += "kayak" + std::to_string(i) + e_run + " ";
  const std::string reply = "TEXT: KAYAK RENTALS\nDESCRIPTION: " + words;
  chat_script(json::array({{{"reply", reply}}}));
  const fs::path dir = tmp() / "photos";
  photo(dir / "long.jpg");
  index(dir);
  const std::string id = id_of("long.jpg");

  run_to_end();

  const core::MediaRow r = row(id);
  EXPECT_EQ(r.status, core::MediaStatus::Done);
  ASSERT_TRUE(r.description);
  EXPECT_LE(r.description->size(), app::CAPTION_MAX_BYTES);
  EXPECT_GE(r.description->size(), app::CAPTION_MAX_BYTES - 16);
  EXPECT_TRUE(core::valid_utf8(*r.description));
  EXPECT_EQ(r.description->rfind("kayak0" + e_run + " kayak1", 0), 0u);
  EXPECT_EQ(r.transcript, "KAYAK RENTALS");

  const auto lines = log_lines("vision: reply of ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("vision: reply of " + std::to_string(reply.size()) + " bytes"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("kayak"), std::string::npos) << "the reply's text reached the log";
}

}  // namespace
}  // namespace tessiva
