// Face verification by the vision model: request, verdict and guarded writes.
#include "app/people/verify_faces.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <optional>

#include "app/base/http_client.h"
#include "app/base/json_writer.h"
#include "app/engine/engine_http.h"
#include "app/media/face_crops.h"
#include "app/runtime/events.h"
#include "core/text.h"

namespace tessiva::app {

// Asks a vision model about each queued face crop, one request after another, and stores only
// clear answers. verify_faces_pass reads the queue once, then takes each face along the same path:
// the crop file becomes a base64 data URL in a JSON body, the reply is narrowed to a Verdict, and
// a Yes or No goes to the catalog. A transport error, a bad status and an odd reply all end as
// Verdict::None, which writes nothing. The counts rise only when a write really changed a row.
const std::string_view VERIFY_FACE_PROMPT =
    "Look at this cropped image. Could this be a human person's face? Answer YES if there is any person's face here "
    "at all - including one that is blurry, small, low quality, partly turned away, partly covered, wearing a mask "
    "or sunglasses, in shadow, or only partly in frame. A baby, a child and an elderly person are all YES. Answer NO "
    "ONLY if you are confident there is no human face here at all - for example an animal, a plain object, a "
    "landscape, a drawing, a snowman, or a blank patch. If you are unsure, answer YES. Reply with exactly one word: "
    "YES or NO.";

namespace {

constexpr std::string_view JPEG_DATA_URL = "data:image/jpeg;base64,";

std::string base64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. For 4 input bytes the buffer is 4 * 2 + 1 = 9; the call
  // returns 8 and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Runs one guarded verdict write; true when it changed the face. A failed
// write leaves the face as it was, to be asked about again.
bool write_verdict(core::Catalog& cat, bool is_face, const std::string& face_id) {
  auto changed = cat.set_face_verdict(face_id, is_face);
  // A failed write and one that matched no row both give false, so the caller counts neither.
  return changed && *changed;
}

void emit_verify(const AppHandle& app, uint64_t done, uint64_t total, uint64_t rejected) {
  if (!app.events) return;
  JsonWriter w;
  w.begin_object().key("done").u64(done).key("total").u64(total).key("rejected").u64(rejected).end_object();
  (void)emit_event(*app.events, EVENT_FACES_VERIFY, w.take().text);
}

}  // namespace

std::string verify_request_body(std::string_view jpeg) {
  std::string url(JPEG_DATA_URL);
  url.append(base64(jpeg));
  JsonWriter w;
  // Members in ascending name order, as every vision request body has them.
  w.begin_object();
  w.key("max_tokens").i64(VERIFY_MAX_TOKENS);
  w.key("messages").begin_array().begin_object();
  w.key("content").begin_array();
  w.begin_object().key("image_url").begin_object().key("url").str(url).end_object().key("type").str("image_url");
  w.end_object();
  w.begin_object().key("text").str(VERIFY_FACE_PROMPT).key("type").str("text").end_object();
  w.end_array();
  w.key("role").str("user");
  w.end_object().end_array();
  w.key("temperature").i64(0);
  w.end_object();
  return w.take().text;
}

Verdict verdict_of_answer(std::string_view content) {
  // Only the first word counts: "UNKNOWN" or "CANNOT TELL" must never read as
  // a no (hiding a real face), nor "EYES" as a yes.
  const std::string_view rest = trim_unicode(content);
  const auto* s = reinterpret_cast<const uint8_t*>(rest.data());
  const auto len = static_cast<int32_t>(rest.size());
  // i is the end of the accepted letters and next the end of the character just read. i moves only
  // after a letter, so the cut falls between whole UTF-8 characters: "Yes, clearly" stops at the
  // comma with i = 3. Malformed bytes give a negative c and end the word too.
  int32_t i = 0;
  while (i < len) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (c < 0 || !u_isalpha(c)) break;
    i = next;
  }
  const std::string_view word = rest.substr(0, size_t(i));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // The root locale keeps the upper-casing independent of the machine's language settings.
  u.toUpper(icu::Locale::getRoot());
  std::string upper;
  u.toUTF8String(upper);
  if (upper == "YES") return Verdict::Yes;
  if (upper == "NO") return Verdict::No;
  return Verdict::None;
}

Verdict verdict_of_response(long status, std::string_view body) {
  if (status < 200 || status > 299) return Verdict::None;
  // With exceptions turned off, a body that is not JSON comes back as a discarded value instead of
  // throwing. Each level below is checked for presence and type before it is entered, since
  // indexing an empty array or reading a non-string as a string is not allowed.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Verdict::None;
  const auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return Verdict::None;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return Verdict::None;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return Verdict::None;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return Verdict::None;
  return verdict_of_answer(content->get_ref<const std::string&>());
}

Result<VerifyFacesResult> verify_faces_pass(const AppHandle& app, const std::filesystem::path& db_path,
                                            const std::filesystem::path& thumbs_dir, const HttpClient& http,
                                            const std::string& vision_base_url, const CancelFlag& cancel) {
  TRY_ASSIGN(cat, core::Catalog::open(db_path.string()));
  TRY_ASSIGN(queue, cat->faces_to_verify());
  VerifyFacesResult counts;
  const uint64_t total = queue->size();
  for (size_t i = 0; i < queue->size(); ++i) {
    // Read only between faces: a request already sent runs until it is answered or times out.
    if (cancel && cancel->load()) break;
    const core::FaceRow& face = (*queue)[i];
    // An id that is not a face id names no crop file.
    auto crop_path = face_crop_path(thumbs_dir.string(), face.id);
    // Skipped faces still use up their queue position. With three faces and no crop for the
    // second, the events report done 1 and then 3 of 3.
    if (!crop_path) continue;
    auto jpeg = read_whole(*crop_path);
    if (!jpeg) continue;

    HttpRequest req;
    req.method = "POST";
    req.url = vision_base_url + "/v1/chat/completions";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = verify_request_body(*jpeg);
    req.timeout = VERIFY_TIME_LIMIT;
    add_engine_key(req);
    auto resp = http.send(req);
    // A request that got no response is treated like an unclear answer, so one failure does not
    // end the pass.
    const Verdict verdict = resp ? verdict_of_response(resp->status, resp->body) : Verdict::None;

    if (verdict == Verdict::Yes) {
      if (write_verdict(*cat, true, face.id)) ++counts.checked;
    } else if (verdict == Verdict::No) {
      if (write_verdict(*cat, false, face.id)) {
        ++counts.checked;
        ++counts.rejected;
      }
    }
    // Sent for unclear answers as well, so progress moves on even when nothing was written.
    emit_verify(app, i + 1, total, counts.rejected);
  }
  return counts;
}

}  // namespace tessiva::app
