// Item text embeddings: the text an item is embedded from, storing the 8-bit
// vectors and the two full-scan searches over them. The arithmetic is in
// core/vector; turning text into vectors is the embedding client's work.
#include "core/catalog.h"

#include <charconv>
#include <limits>

namespace tessiva::core {

namespace {

// Shortest decimal that reads back as the same double, never with an exponent,
// and without a fractional part when the value is whole (45 and 7.25).
void append_coordinate(std::string& out, double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Scans every stored vector into `index`. When `own_id` is given, the vector of
// that row (whatever its length) is also returned as the query, each byte a
// float of the same value.
Result<std::optional<std::vector<float>>> scan_embeddings(const Db& db, VectorIndex& index,
                                                          std::optional<std::string_view> own_id) {
  TRY_ASSIGN(st, db.prepare("SELECT item_id, vec FROM embeddings"));
  std::optional<std::vector<float>> own;
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(id, st->text(0));
    int type = sqlite3_column_type(st->raw(), 1);
    if (type == SQLITE_NULL) return Error::sqlite("NULL in required column vec");
    if (type != SQLITE_BLOB) return Error::sqlite("column vec is not a blob");
    std::string_view bytes = st->blob_view(1);
    std::span<const int8_t> vec(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size());
    if (own_id && !own && *id == *own_id) own.emplace(vec.begin(), vec.end());
    if (index.empty() && !index.dim()) index.reserve(1024, vec.size());
    index.push(*id, vec);
  }
  return own;
}

}  // namespace

std::string embedding_text(const MediaRow& row) {
  std::string out;
  bool first = true;
  auto piece = [&]() -> std::string& {
    if (!first) out += '\n';
    first = false;
    return out;
  };
  if (row.description) piece() += *row.description;
  if (row.transcript) piece() += *row.transcript;
  if (row.gps_lat && row.gps_lon) {
    std::string& o = piece();
    append_coordinate(o, *row.gps_lat);
    o += ',';
    append_coordinate(o, *row.gps_lon);
  }
  return out;
}

Result<void> Catalog::put_embedding(std::string_view id, std::span<const float> vec) {
  EmbeddingBlob q = vector::quantize_i8(vec);
  TRY_ASSIGN(st, db_.prepare("INSERT OR REPLACE INTO embeddings (item_id, dim, vec) VALUES (?1, ?2, ?3)"));
  if (auto b = st->bind(1, id); !b) return b.error();
  if (auto b = st->bind(2, static_cast<int64_t>(vec.size())); !b) return b.error();
  if (auto b = st->bind_blob(3, q.data(), q.size()); !b) return b.error();
  return st->run();
}

Result<std::vector<ScoredItem>> Catalog::nearest_items(std::span<const float> query, size_t k) {
  VectorIndex index;
  TRY_ASSIGN(own, scan_embeddings(db_, index, std::nullopt));
  return vector::top_k(index, query, k);
}

Result<std::vector<ScoredItem>> Catalog::similar_items(std::string_view id, size_t k) {
  VectorIndex index;
  TRY_ASSIGN(own, scan_embeddings(db_, index, id));
  if (!*own) return std::vector<ScoredItem>{};
  // The item's own row is a candidate too: ask for one more and leave it out.
  size_t want = k == std::numeric_limits<size_t>::max() ? k : k + 1;
  auto hits = vector::top_k(index, **own, want);
  std::erase_if(hits, [&](const ScoredItem& s) { return s.item_id == id; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

Result<std::vector<MediaRow>> Catalog::media_missing_embeddings() {
  TRY_ASSIGN(st, db_.prepare(std::string("SELECT ") + MEDIA_COLUMNS +
                             " FROM media WHERE status = 'done' AND id NOT IN (SELECT item_id FROM embeddings)"));
  TRY_ASSIGN(rows, read_media_rows(*st));
  std::erase_if(*rows, [](const MediaRow& r) { return embedding_text(r).empty(); });
  return std::move(*rows);
}

}  // namespace tessiva::core
