/*
 * Turns texts into vectors by posting JSON to an embedding server and reading the numbers out of
 * its reply. Requests go through post, which fails only when no response arrives, so each caller
 * checks the status itself before reading a body. A successful body is tried with the strict quick
 * reader first and falls back to the general JSON parser, which also words the errors. Single
 * texts, queries and batches share these steps and differ in prefix, timeout and what they do
 * after a refusal. No state is kept between calls.
 */
#include "app/engine/embed.h"

#include <nlohmann/json.hpp>

#include "app/engine/embed_reply.h"
#include "app/engine/engine.h"
#include "app/engine/engine_http.h"
#include "app/base/http_client.h"
#include "app/base/json_writer.h"

namespace tessiva::app {

namespace {

// Replies of a 32-text batch of large vectors run to a few MB.
constexpr size_t MAX_REPLY_BYTES = 64u << 20;

// The unsigned test comes first because nlohmann also reports unsigned values as integers, and one
// above the int64_t maximum would otherwise turn negative. Each case passes through double before
// float, as in the quick reader, so a vector does not depend on which path read it.
Result<float> parse_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(static_cast<double>(v.get<uint64_t>()));
  if (v.is_number_integer()) return static_cast<float>(static_cast<double>(v.get<int64_t>()));
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return Error::message("embeddings vector contained a non-numeric value");
}

Result<std::vector<float>> parse_vector(const nlohmann::json& arr) {
  std::vector<float> out;
  out.reserve(arr.size());
  for (const auto& v : arr) {
    TRY_ASSIGN(f, parse_value(v));
    out.push_back(*f);
  }
  if (out.empty()) return Error::message("embeddings returned an empty vector");
  return out;
}

// POSTs `body` to the embeddings endpoint; a transport failure is an error,
// any status is a response.
Result<HttpResponse> post(const HttpClient& http, const std::string& base_url, std::string body,
                          std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  // The path is appended as is, so base_url must come without a trailing slash.
  req.url = base_url + "/v1/embeddings";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = timeout;
  req.max_body_bytes = MAX_REPLY_BYTES;
  add_engine_key(req);
  auto res = http.send(req);
  if (!res) return Error::message("local AI engine embeddings request failed: " + res.error().text());
  return std::move(*res);
}

Result<nlohmann::json> parse_body(const HttpResponse& r) {
  // Checked before parsing, since a truncated body would otherwise be reported as a JSON syntax
  // error and hide the real cause.
  if (r.body_cut) return Error::message("embeddings reply too large");
  try {
    return nlohmann::json::parse(r.body);
  } catch (const std::exception& e) {
    return Error::message(std::string("error decoding response body: ") + e.what());
  }
}

}  // namespace

// The result is a view into the caller's text, so that storage must outlive it. text[k] is the
// first byte dropped and exists because the text is longer than max_bytes. With "aé" (3 bytes) and
// a limit of 2, text[2] is a continuation byte, so k steps back to 1 and "a" remains.
std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t k = max_bytes;
  // Step back over continuation bytes to the first byte of the straddling character.
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  return text.substr(0, k);
}

// Greedy and order-preserving: the runs cover every text once, without gaps. Sizes exclude the
// prefix added later. Texts of 3000, 1000 and 200 bytes give (0,2) and (2,1), because 4000 fits
// within 4096 but 4200 does not.
std::vector<std::pair<size_t, size_t>> batch_texts_for_embedding(const std::vector<std::string>& texts) {
  std::vector<std::pair<size_t, size_t>> out;
  if (texts.empty()) return out;
  size_t start = 0, count = 1, total = texts[0].size();
  for (size_t i = 1; i < texts.size(); ++i) {
    const size_t len = texts[i].size();
    if (count >= EMBED_BATCH_MAX_TEXTS || total + len > EMBED_BATCH_MAX_BYTES) {
      out.emplace_back(start, count);
      start = i;
      count = 1;
      total = len;
    } else {
      ++count;
      total += len;
    }
  }
  out.emplace_back(start, count);
  return out;
}

namespace {

// The vector of a single-text reply, or the refusal text of request_embeddings.
Result<std::vector<float>> single_vector(const HttpResponse& resp) {
  if (resp.status < 200 || resp.status > 299)
    return Error::message("local AI engine embeddings " + engine_status_error(resp.status, resp.body));
  // A well-formed reply is read quickly; anything else the general way, which
  // words the errors.
  if (!resp.body_cut) {
    // front() is valid because the quick reader returns nothing rather than an empty list.
    if (auto quick = quick_embedding_vectors(resp.body)) return std::move(quick->front());
  }
  TRY_ASSIGN(docr, parse_body(resp));
  const nlohmann::json& doc = *docr;
  static const char* kMissing = "embeddings response missing 'data[0].embedding'";
  if (!doc.is_object()) return Error::message(kMissing);
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty()) return Error::message(kMissing);
  const auto& first = (*data)[0];
  if (!first.is_object()) return Error::message(kMissing);
  auto emb = first.find("embedding");
  if (emb == first.end() || !emb->is_array()) return Error::message(kMissing);
  return parse_vector(*emb);
}

Result<HttpResponse> post_single(const HttpClient& http, const std::string& base_url, std::string_view input) {
  JsonWriter w;
  w.begin_object().key("input").str(input).end_object();
  return post(http, base_url, w.take().text, EMBED_TIMEOUT_SINGLE);
}

// The server counts tokens, not bytes: a text within the byte cut can still
// hold more tokens than it takes in one batch, and it says so in its refusal.
bool refused_as_too_long(const HttpResponse& resp) {
  // Both the status and the wording must match; other refusals are not retried shorter, since
  // cutting the text would not cure them.
  if (resp.status < 400) return false;
  const std::string message = engine_error_message(resp.body);
  return message.find("too large to process") != std::string::npos;
}

}  // namespace

Result<std::vector<float>> request_embeddings(const HttpClient& http, const std::string& base_url,
                                              std::string_view input) {
  TRY_ASSIGN(resp, post_single(http, base_url, input));
  return single_vector(*resp);
}

Result<std::vector<float>> embed_text(const HttpClient& http, const std::string& base_url, std::string_view text) {
  std::string_view sent = cut_utf8(text, EMBED_TEXT_MAX_BYTES);
  // The prefix is rebuilt around the remaining text on each pass, so halving never eats into it.
  // At most five requests go out: shorter values 0 to 3 may cut again, and the fifth reply goes to
  // single_vector whatever it says. A transport failure ends the loop at once.
  for (size_t shorter = 0;; ++shorter) {
    std::string input(SEARCH_DOCUMENT_PREFIX);
    input.append(sent);
    TRY_ASSIGN(resp, post_single(http, base_url, input));
    // A text too long for the server is embedded by its opening part, as the
    // byte cut already does, rather than keeping no vector at all.
    if (refused_as_too_long(*resp) && shorter < EMBED_SHORTER_RETRIES && sent.size() > 1) {
      sent = cut_utf8(sent, sent.size() / 2);
      continue;
    }
    return single_vector(*resp);
  }
}

Result<std::vector<std::optional<std::vector<float>>>> embed_text_batch(const HttpClient& http,
                                                                        const std::string& base_url,
                                                                        const std::vector<std::string>& texts) {
  std::vector<std::string> cut;
  cut.reserve(texts.size());
  // Cut before batching, so the batch sizes are computed from the lengths actually sent.
  for (const auto& t : texts) cut.emplace_back(cut_utf8(t, EMBED_TEXT_MAX_BYTES));
  std::vector<std::optional<std::vector<float>>> out;
  out.reserve(cut.size());
  // Each pass that completes appends exactly count entries, which keeps out[i] paired with
  // texts[i]; callers match vectors to items by that position.
  for (auto [first, count] : batch_texts_for_embedding(cut)) {
    JsonWriter w;
    w.begin_object().key("input").begin_array();
    for (size_t i = first; i < first + count; ++i) {
      std::string input(SEARCH_DOCUMENT_PREFIX);
      input.append(cut[i]);
      w.str(input);
    }
    w.end_array().end_object();
    // A transport failure fails the whole call and drops the vectors of earlier batches, unlike a
    // refusal, which is handled text by text below.
    TRY_ASSIGN(resp, post(http, base_url, w.take().text, EMBED_TIMEOUT_BATCH));
    if ((*resp).status < 200 || (*resp).status > 299) {
      // A refused batch: each text alone; one that still fails stays absent.
      for (size_t i = first; i < first + count; ++i) {
        // Any error here, a transport failure included, leaves just this entry absent.
        auto v = embed_text(http, base_url, cut[i]);
        if (v)
          out.emplace_back(std::move(*v));
        else
          out.emplace_back(std::nullopt);
      }
      continue;
    }
    if (!(*resp).body_cut) {
      auto quick = quick_embedding_vectors((*resp).body);
      // A differing count falls through to the general path, which reports the mismatch.
      if (quick && quick->size() == count) {
        for (auto& v : *quick) out.emplace_back(std::move(v));
        continue;
      }
    }
    TRY_ASSIGN(docr, parse_body(*resp));
    const nlohmann::json& doc = *docr;
    if (!doc.is_object()) return Error::message("embeddings response missing 'data'");
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array()) return Error::message("embeddings response missing 'data'");
    // Checked before anything is appended, because a short or long reply would shift the vectors
    // of all later texts.
    if (data->size() != count)
      return Error::message("embeddings returned " + std::to_string(data->size()) + " vectors for " +
                            std::to_string(count) + " inputs");
    for (const auto& entry : *data) {
      if (!entry.is_object()) return Error::message("embeddings entry missing 'embedding'");
      auto emb = entry.find("embedding");
      if (emb == entry.end() || !emb->is_array()) return Error::message("embeddings entry missing 'embedding'");
      TRY_ASSIGN(vec, parse_vector(*emb));
      out.emplace_back(std::move(*vec));
    }
  }
  return out;
}

Result<std::string> ensure_embedding_server(AppState& st, const EngineNeed& need) {
  TRY_ASSIGN(urls, ensure_engine(st, need));
  return (*urls).embed_url;
}

// The query is cut before the prefix is added, so the limit applies to the query alone. It is sent
// once: a refusal for too many tokens is returned as an error, not retried with half the text.
Result<std::vector<float>> embed_query(AppState& st, const std::string& base_url, std::string_view query) {
  if (!st.http) return Error::message("engine unavailable");
  std::string input(SEARCH_QUERY_PREFIX);
  input.append(cut_utf8(query, EMBED_TEXT_MAX_BYTES));
  return request_embeddings(*st.http, base_url, input);
}

// The body is passed on bare, because embed_text adds the document prefix and does the cutting and
// the shorter retries.
Result<std::vector<float>> embed_document(AppState& st, const std::string& base_url, std::string_view body) {
  if (!st.http) return Error::message("engine unavailable");
  return embed_text(*st.http, base_url, body);
}

}  // namespace tessiva::app
