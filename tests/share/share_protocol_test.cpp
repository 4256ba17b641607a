// The share service's wire, without a network: MIME types, request bodies,
// strict answer records, the judging of each answer, links, expiry stamps and
// rate-limit texts.
#include <gtest/gtest.h>

#include "app/share/share_protocol.h"

namespace tessiva::app::share {
namespace {

// Stands in for the service's own address; relative links in answers are joined to it.
const std::string BASE = "https://easysend.example";

HttpResponse answer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Turns any result into one text, so a table can hold wanted successes and wanted errors in the
// same column. "<ok>" stays distinct from an error whose text is empty, which the presign table
// also expects.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().text(); }

TEST(ShareMime, ByExtensionWithoutCase) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The type follows the extension of the last path component, in any letter case. A trailing
  // slash is dropped first, so "photo.jpg/" is still an image, while "dir.jpg/.." ends in ".." and
  // has no name to judge. Only the last extension counts: "archive.tar.gz" is looked up as "gz"
  // and falls to the general type.
  const Case cases[] = {
      {"/p/a.jpg", "image/jpeg"},
      {"/p/A.JPEG", "image/jpeg"},
      {"/p/x.png", "image/png"},
      {"/p/x.gif", "image/gif"},
      {"/p/x.bmp", "image/bmp"},
      {"/p/x.tif", "image/tiff"},
      {"/p/x.TIFF", "image/tiff"},
      {"/p/x.webp", "image/webp"},
      {"/p/x.heic", "image/heic"},
      {"/p/x.heif", "image/heic"},
      {"/p/x.mp4", "video/mp4"},
      {"/p/x.mov", "video/quicktime"},
      {"/p/x.avi", "video/x-msvideo"},
      {"/p/x.MKV", "video/x-matroska"},
      {"/p/x.webm", "video/webm"},
      {"/p/x.mp3", "audio/mpeg"},
      {"/p/x.wav", "audio/wav"},
      {"/p/x.m4a", "audio/mp4"},
      {"/p/x.aac", "audio/aac"},
      {"/p/x.ogg", "audio/ogg"},
      {"/p/x.pdf", "application/pdf"},
      {"/p/noext", "application/octet-stream"},
      {"/p/archive.tar.gz", "application/octet-stream"},
      {"/p/.jpg", "application/octet-stream"},  // a leading dot marks a hidden file, not an extension
      {"/p/trailing.", "application/octet-stream"},
      {"/p/dir.jpg/..", "application/octet-stream"},
      {"/p/photo.jpg/", "image/jpeg"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_for_path(c.path), c.want);
  }
}

// Trailing slashes and a final "." are skipped, so "/a/b/." gives "b". A path ending in "..", the
// root and the empty path name no file and give nullopt, which callers must handle; judge_upload
// then shows the whole path.
TEST(ShareFinalComponent, LastPieceOrNone) {
  EXPECT_EQ(final_component("/a/b/c.jpg"), "c.jpg");
  EXPECT_EQ(final_component("/a/b/"), "b");
  EXPECT_EQ(final_component("/a/b/."), "b");
  EXPECT_EQ(final_component("c.jpg"), "c.jpg");
  EXPECT_EQ(final_component("/a/.."), std::nullopt);
  EXPECT_EQ(final_component("/"), std::nullopt);
  EXPECT_EQ(final_component(""), std::nullopt);
}

// Bodies are compared as whole strings, so the order of members, the absence of spaces and the
// escaping of quotes are all fixed here, not just the values.
TEST(SharePresignBody, MembersInKeyOrderWithTheirRules) {
  const std::vector<ShareFile> files = {{"a.jpg", 3, "image/jpeg"}, {"b \"q\".mp4", 0, "video/mp4"}};
  struct Case {
    const char* name;
    std::optional<std::string> password, key, note;
    const char* want_head;  // everything before "files"
  };
  // Password and key follow different rules. An empty password is left out, but one of two spaces
  // is sent as typed, since blanks may be part of it. Key and note are trimmed, including the wide
  // space U+3000, and a blank key is left out while a blank note gives way to the default
  // description. "encrypted" stays "0" even with a password.
  const Case cases[] = {
      {"nothing given", {}, {}, {}, R"({"description":"Shared from Tessiva","encrypted":"0",)"},
      {"blank note and empty password", std::string(""), std::string(" \t"), std::string("  \n "),
       R"({"description":"Shared from Tessiva","encrypted":"0",)"},
      {"password kept as typed, key and note trimmed", std::string("  "), std::string("  k3y\u3000"),
       std::string(" our trip "),
       R"({"access_password":"  ","api_key":"k3y","description":"our trip","encrypted":"0",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        presign_body(files, c.password, c.key, c.note),
        std::string(c.want_head) +
            R"("files":[{"name":"a.jpg","size":3,"type":"image/jpeg"},{"name":"b \"q\".mp4","size":0,"type":"video/mp4"}]})");
  }
  EXPECT_EQ(finalize_body("t\"1"), R"({"upload_token":"t\"1"})");
}

TEST(ShareRateLimit, RetryAfterTable) {
  const std::string base = "The share service is rate limiting uploads.";
  struct Case {
    std::optional<std::string> retry;
    const char* hint;
  };
  // Waits under 90 seconds are told in seconds, never fewer than 5; from 90 on they become
  // minutes, rounded up, so 90 gives 2 and 121 gives 3. The largest 64-bit value,
  // 18446744073709551615, is 307445734561825860 minutes and 15 seconds and must give ...861:
  // adding 59 before dividing would wrap round. One more no longer fits and is treated like any
  // other unreadable header, as are dates and negative numbers.
  const Case cases[] = {
      {std::nullopt, " Try again in a few minutes."},
      {"0", " Try again in about 5 seconds."},
      {"5", " Try again in about 5 seconds."},
      {"6", " Try again in about 6 seconds."},
      {" 89 ", " Try again in about 89 seconds."},
      {"+30", " Try again in about 30 seconds."},
      {"90", " Try again in about 2 minutes."},
      {"120", " Try again in about 2 minutes."},
      {"121", " Try again in about 3 minutes."},
      {"3600", " Try again in about 60 minutes."},
      {"18446744073709551615", " Try again in about 307445734561825861 minutes."},
      {"18446744073709551616", " Try again in a few minutes."},
      {"-5", " Try again in a few minutes."},
      {"soon", " Try again in a few minutes."},
      {"Wed, 21 Oct 2026 07:28:00 GMT", " Try again in a few minutes."},
      {"", " Try again in a few minutes."},
      {"1\x7f", " Try again in a few minutes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry.value_or("<absent>"));
    EXPECT_EQ(rate_limit_message(429, c.retry), base + c.hint);
  }
  // Only status 429 yields a text. Another status gives nullopt even with a usable wait, which
  // leaves the answer to be judged in other ways.
  EXPECT_EQ(rate_limit_message(503, std::string("10")), std::nullopt);
  EXPECT_EQ(rate_limit_message(200, std::nullopt), std::nullopt);
}

TEST(ShareLinks, LinkOrAbsolute) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O preferred, other, want;
  };
  // The preferred link is returned untouched whenever it is present, even if empty or relative.
  // The other link is joined to the base only when it has no scheme of its own; with "s/abc" a
  // slash is put between. Anything with a scheme comes back as it is, script links included, so
  // the caller still has to check for a web address, as judge_finalize does.
  const Case cases[] = {
      {"preferred wins, even relative", "/s/rel", "https://x.example/s/abs", "/s/rel"},
      {"preferred empty is kept", "", "https://x.example/s/abs", ""},
      {"absolute other", {}, "https://x.example/s/abs", "https://x.example/s/abs"},
      {"plain http other", {}, "http://x.example/s/abs", "http://x.example/s/abs"},
      {"relative other joins the base", {}, "/s/abc", BASE + "/s/abc"},
      {"relative other without its slash gets one", {}, "s/abc", BASE + "/s/abc"},
      {"another scheme is never joined", {}, "ftp://x.example/s/abc", "ftp://x.example/s/abc"},
      {"nor a script", {}, "javascript:alert(1)", "javascript:alert(1)"},
      {"neither", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_or_absolute(c.preferred, c.other, BASE), c.want);
  }
  // The code is whatever follows the last slash: empty when the link ends in one, the whole text
  // when there is none.
  EXPECT_EQ(short_code_of("https://x.example/s/abc"), "abc");
  EXPECT_EQ(short_code_of("https://x.example/s/"), "");
  EXPECT_EQ(short_code_of("abc"), "abc");
}

TEST(ShareExpiry, MidnightUtcOfTheDay) {
  // The time of day is dropped and whole days are added to the date: 18:30 on 14 December plus 7
  // days gives midnight at the start of 21 December, and plus 18 runs over into 1 January.
  const int64_t dec14_2025_1830 = 1765737000;  // 2025-12-14T18:30:00Z
  EXPECT_EQ(expiry_timestamp_at(dec14_2025_1830, 7), "2025-12-21T00:00:00+00:00");
  EXPECT_EQ(expiry_timestamp_at(dec14_2025_1830, 18), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(expiry_timestamp_at(951782400, 1), "2000-03-01T00:00:00+00:00");  // across 29 February 2000
  EXPECT_EQ(expiry_timestamp_at(0, 1), "1970-01-02T00:00:00+00:00");
  // A count of days that would overflow or leave the four-digit years is held at the last day of
  // 9999, so the stamp keeps its fixed width.
  EXPECT_EQ(expiry_timestamp_at(dec14_2025_1830, INT64_MAX), "9999-12-31T00:00:00+00:00");
  // The live clock gives the same form.
  const std::string now = expiry_timestamp(1);
  EXPECT_EQ(now.size(), 25u);
  EXPECT_EQ(now.substr(10), "T00:00:00+00:00");
}

// A complete acceptance with one upload place, used under bad statuses to show whether the status
// or the body decides.
const char* ACCEPT_ONE = R"({"success":true,"upload_token":"t","uploads":[{"presigned_url":"https://u.example/0"}]})";

TEST(SharePresignAnswer, JudgedByBodyUnlessRateLimited) {
  struct Case {
    const char* name;
    HttpResponse resp;
    size_t files;
    const char* want;
  };
  // Status 429 is judged before the body is looked at; under any other status tried here the body
  // decides, so a 500 can be an acceptance. An absent "success" counts as a refusal, but null is a
  // fault. Cases about a bad member ask for 0 files where the list is empty, so that a wrong
  // number of places cannot be the error. 9223372036854775808 is one above the largest signed
  // 64-bit value. A repeated known member is refused because taking either copy could turn a
  // refusal into an acceptance.
  const Case cases[] = {
      {"500 with a readable acceptance is accepted", answer(500, ACCEPT_ONE), 1, "<ok>"},
      {"429 is judged by its status alone", answer(429, ACCEPT_ONE, {{"retry-after", "120"}}), 1,
       "The share service is rate limiting uploads. Try again in about 2 minutes."},
      {"refused without a reason", answer(200, R"({"success":false})"), 1, "the share service refused the upload"},
      {"refused with an empty reason", answer(200, R"({"success":false,"error":""})"), 1, ""},
      {"refused with a reason", answer(403, R"({"error":"quota used up"})"), 1, "quota used up"},
      {"wrong slot count",
       answer(
           200,
           R"({"success":true,"upload_token":"t","uploads":[{"presigned_url":"a"},{"presigned_url":"b"},{"presigned_url":"c"}]})"),
       2, "the share service offered 3 places for 2 files"},
      {"no slots at all", answer(200, R"({"success":true,"upload_token":"t"})"), 1,
       "the share service offered 0 places for 1 files"},
      {"no token", answer(200, R"({"success":true,"uploads":[{"presigned_url":"a"}]})"), 1,
       "the share service did not say where to finish the upload"},
      {"empty body", answer(200, ""), 1, "the share service gave an unreadable answer: the answer is empty"},
      {"not JSON", answer(200, "<html>busy</html>"), 1,
       "the share service gave an unreadable answer: the answer is not JSON"},
      {"not an object", answer(200, "[1]"), 1,
       "the share service gave an unreadable answer: the answer is not a JSON object"},
      {"success null", answer(200, R"({"success":null,"upload_token":"t","uploads":[]})"), 0,
       "the share service gave an unreadable answer: \"success\" is not true or false"},
      {"uploads null", answer(200, R"({"success":true,"upload_token":"t","uploads":null})"), 0,
       "the share service gave an unreadable answer: \"uploads\" is not a list"},
      {"slot without its address", answer(200, R"({"success":true,"upload_token":"t","uploads":[{"url":"a"}]})"), 1,
       "the share service gave an unreadable answer: upload place 1 has no \"presigned_url\""},
      {"fractional expiry", answer(200, R"({"success":true,"upload_token":"t","expiry_days":7.5,"uploads":[]})"), 0,
       "the share service gave an unreadable answer: \"expiry_days\" is not a whole number of days"},
      {"expiry out of range",
       answer(200, R"({"success":true,"upload_token":"t","expiry_days":9223372036854775808,"uploads":[]})"), 0,
       "the share service gave an unreadable answer: \"expiry_days\" is not a whole number of days"},
      {"token of the wrong type", answer(200, R"({"success":true,"upload_token":5,"uploads":[]})"), 0,
       "the share service gave an unreadable answer: \"upload_token\" is not a string"},
      {"a member named twice", answer(200, R"({"success":false,"success":true,"upload_token":"t","uploads":[]})"), 0,
       "the share service gave an unreadable answer: duplicate member \"success\""},
      {"a slot address named twice",
       answer(200, R"({"success":true,"upload_token":"t","uploads":[{"presigned_url":"a","presigned_url":"b"}]})"), 1,
       "the share service gave an unreadable answer: duplicate member \"presigned_url\""},
      {"unknown members are ignored, even twice",
       answer(200,
              R"({"extra":1,"extra":2,"success":true,"upload_token":"t","uploads":[{"presigned_url":"a","size":1}]})"),
       1, "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(judge_presign(c.resp, c.files)), c.want);
  }
  HttpResponse cut = answer(200, "{");
  // A body that was cut off is reported as too long, although "{" alone would also fail as JSON;
  // the mark has to be looked at before parsing.
  cut.body_cut = true;
  EXPECT_EQ(error_of(judge_presign(cut, 1)), "the share service gave an unreadable answer: the answer is too long");

  // The table only compares error texts, so this checks that the members of an accepted answer
  // reach the result, again under status 500.
  auto ok = judge_presign(
      answer(
          500,
          R"({"success":true,"upload_token":"tok","share_link":"L","expiry_days":3,"uploads":[{"presigned_url":"https://u.example/0"}]})"),
      1);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->upload_token, "tok");
  EXPECT_EQ(ok->share_link, "L");
  EXPECT_EQ(ok->expiry_days, 3);
  EXPECT_EQ(ok->uploads.at(0).presigned_url, "https://u.example/0");
}

TEST(ShareUploadAnswer, OnlyTwoHundredsPass) {
  struct Case {
    long status;
    const char* path;
    const char* want;
  };
  // Here the status alone decides and the body is empty throughout. A 429 gets the plain failure
  // text, not the rate-limit hint of the presign and finalize steps. The message names the last
  // path component, or the whole path where there is none, as for "/p/..".
  const Case cases[] = {
      {200, "/p/a.jpg", "<ok>"},
      {204, "/p/a.jpg", "<ok>"},
      {299, "/p/a.jpg", "<ok>"},
      {403, "/p/a.jpg", "upload of a.jpg failed (403 Forbidden)"},
      {429, "/p/a.jpg", "upload of a.jpg failed (429 Too Many Requests)"},
      {500, "/p/a.jpg", "upload of a.jpg failed (500 Internal Server Error)"},
      {599, "/p/a.jpg", "upload of a.jpg failed (599 <unknown status code>)"},
      {302, "/p/..", "upload of /p/.. failed (302 Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(error_of(judge_upload(answer(c.status, ""), c.path)), c.want);
  }
}

TEST(ShareFinalizeAnswer, LinksExpiryAndRefusals) {
  // This presign answer offers a link, a manage link and an expiry to fall back on; "bare" offers
  // nothing, so what comes out with it can only stem from the finalize answer or the base.
  PresignResponse presign;
  presign.share_link = "https://x.example/p/pre";
  presign.manage_link = "https://x.example/pm/pre";
  presign.expiry_days = 7;
  PresignResponse bare;

  struct Case {
    const char* name;
    HttpResponse resp;
    // Points at one of the two local answers above, which outlive the table.
    const PresignResponse* pre;
    const char* want_error;  // or "<ok>"
    std::string url, code;
    std::optional<std::string> manage;
  };
  // The share link is sought in order: share_link, then share_url, then the presign link. The
  // manage link goes from manage_link to upload_url to the presign one. Relative links are joined
  // to the base, and the short code is cut from the finished link. A link that is no web address
  // is an error as the share link, but is merely dropped as the manage link. The script case uses
  // the raw-string delimiter j because its body contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  const Case cases[] = {
      {"share_link as received",
       answer(200, R"({"success":true,"share_link":"https://x.example/s/a1","share_url":"/s/no"})"), &presign, "<ok>",
       "https://x.example/s/a1", "a1", "https://x.example/pm/pre"},
      {"relative share_url joins the base", answer(200, R"({"success":true,"share_url":"/s/b2","upload_url":"/m/b2"})"),
       &bare, "<ok>", BASE + "/s/b2", "b2", BASE + "/m/b2"},
      {"relative share_link is made absolute before it is shown",
       answer(200, R"({"success":true,"share_link":"/s/c3","share_url":"/s/other"})"), &bare, "<ok>", BASE + "/s/c3",
       "c3", std::nullopt},
      {"presign link as the last choice", answer(200, R"({"success":true})"), &presign, "<ok>",
       "https://x.example/p/pre", "pre", "https://x.example/pm/pre"},
      {"manage_link wins over upload_url",
       answer(
           200,
           R"({"success":true,"share_link":"https://x.example/s/d","manage_link":"https://x.example/m/1","upload_url":"/m/2"})"),
       &presign, "<ok>", "https://x.example/s/d", "d", "https://x.example/m/1"},
      {"a manage link that is no web address is left out",
       answer(200, R"j({"success":true,"share_link":"https://x.example/s/e","manage_link":"javascript:alert(1)"})j"),
       &bare, "<ok>", "https://x.example/s/e", "e", std::nullopt},
      {"link ending in a slash has an empty code",
       answer(200, R"({"success":true,"share_link":"https://x.example/s/"})"), &bare, "<ok>", "https://x.example/s/",
       "", std::nullopt},
      {"error ignored on success", answer(200, R"({"success":true,"error":"x","share_link":"https://x.example/s/f"})"),
       &bare, "<ok>", "https://x.example/s/f", "f", std::nullopt},
      {"no link anywhere",
       answer(200, R"({"success":true})"),
       &bare,
       "the share service did not return a link",
       "",
       "",
       {}},
      {"a link that is no web address",
       answer(200, R"({"success":true,"share_link":"ftp://x.example/s/g"})"),
       &bare,
       "the share service did not return a link",
       "",
       "",
       {}},
      {"refused",
       answer(200, R"({"success":false})"),
       &presign,
       "the share service could not finish the upload",
       "",
       "",
       {}},
      {"refused with a reason", answer(200, R"({"error":"expired token"})"), &presign, "expired token", "", "", {}},
      {"rate limited",
       answer(429, "", {{"Retry-After", "30"}}),
       &presign,
       "The share service is rate limiting uploads. Try again in about 30 seconds.",
       "",
       "",
       {}},
      {"unreadable",
       answer(200, R"({"success":true,"share_url":7})"),
       &presign,
       "the share service gave an unreadable answer: \"share_url\" is not a string",
       "",
       "",
       {}},
      {"repeated member",
       answer(200, R"({"success":true,"share_link":"a","share_link":"b"})"),
       &presign,
       "the share service gave an unreadable answer: duplicate member \"share_link\"",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = judge_finalize(c.resp, *c.pre, BASE);
    EXPECT_EQ(error_of(out), c.want_error);
    // Refused answers have no links to compare. An unexpected failure has already been reported by
    // the error check above, so skipping here hides nothing.
    if (!out) continue;
    EXPECT_EQ(out->url, c.url);
    EXPECT_EQ(out->short_code, c.code);
    EXPECT_EQ(out->manage_url, c.manage);
  }
}

TEST(ShareFinalizeAnswer, ExpiryPrefersFinalizeAndNeedsAtLeastOneDay) {
  PresignResponse pre7;
  pre7.expiry_days = 7;
  PresignResponse pre_none;
  struct Case {
    const char* name;
    const char* body;
    const PresignResponse* pre;
    std::optional<std::string> want;
  };
  // The finalize answer's number wins whenever it gives one, even 0, and a number below 1 means no
  // expiry stamp: finalize 0 over presign 7 gives none, not seven days. The presign number is used
  // only when finalize leaves the member out. judge_finalize takes no time of its own, so the
  // wanted stamps come from expiry_timestamp, which reads the same live clock.
  const Case cases[] = {
      {"finalize 0 beats presign 7", R"({"success":true,"share_link":"https://x.example/s/a","expiry_days":0})", &pre7,
       std::nullopt},
      {"presign 7 when finalize is silent", R"({"success":true,"share_link":"https://x.example/s/a"})", &pre7,
       expiry_timestamp(7)},
      {"finalize 3", R"({"success":true,"share_link":"https://x.example/s/a","expiry_days":3})", &pre7,
       expiry_timestamp(3)},
      {"negative", R"({"success":true,"share_link":"https://x.example/s/a","expiry_days":-2})", &pre_none,
       std::nullopt},
      {"null is none", R"({"success":true,"share_link":"https://x.example/s/a","expiry_days":null})", &pre_none,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = judge_finalize(answer(200, c.body), *c.pre, BASE);
    // Each body here is an acceptance with a usable link, so a failure is a fault in itself, and
    // going on would read an absent result.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->expires_at, c.want);
  }
}

}  // namespace
}  // namespace tessiva::app::share
