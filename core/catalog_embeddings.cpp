// Item text embeddings: the text an item is embedded from, storing the 8-bit
// vectors and the two full-scan searches over them. The arithmetic is in
// core/vector, the shared in-memory copy of the stored vectors in
// core/vector_cache; turning text into vectors is the embedding client's work.
#include "core/catalog.h"

#include "core/vector_cache.h"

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
  TRY_ASSIGN(st, db_.cached("INSERT OR REPLACE INTO embeddings (item_id, dim, vec) VALUES (?1, ?2, ?3)"));
  if (auto b = st->bind(1, id); !b) return b.error();
  if (auto b = st->bind(2, static_cast<int64_t>(vec.size())); !b) return b.error();
  if (auto b = st->bind_blob(3, q.data(), q.size()); !b) return b.error();
  return st->run();
}

Result<std::vector<ScoredItem>> Catalog::nearest_items(std::span<const float> query, size_t k, WorkPool* pool) {
  // Every stored vector in the order SQLite yields them, from memory when the
  // table is unchanged since the last read.
  TRY_ASSIGN(index, stored_embeddings(db_));
  return (*index)->top_k(query, k, pool);
}

Result<std::vector<ScoredItem>> Catalog::similar_items(std::string_view id, size_t k, WorkPool* pool) {
  // The item's own stored bytes are the query, each byte a float of the same
  // value; top-k quantises them again.
  // The query and the candidates come from one snapshot of the table.
  TRY_ASSIGN(snapshot, ReadSnapshot::begin(db_));
  std::vector<float> query;
  {
    TRY_ASSIGN(st, db_.cached("SELECT vec FROM embeddings WHERE item_id = ?1"));
    if (auto b = st->bind(1, id); !b) return b.error();
    TRY_ASSIGN(has, st->step());
    if (!*has) return std::vector<ScoredItem>{};
    TRY_ASSIGN(own, embedding_vec_column(*st, 0));
    query.assign(own->begin(), own->end());
  }
  TRY_ASSIGN(index, stored_embeddings(db_));
  // The item's own row is a candidate too: ask for one more and leave it out.
  size_t want = k == std::numeric_limits<size_t>::max() ? k : k + 1;
  auto hits = (*index)->top_k(query, want, pool);
  std::erase_if(hits, [&](const ScoredItem& s) { return s.item_id == id; });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

Result<std::vector<MediaRow>> Catalog::media_missing_embeddings() {
  TRY_ASSIGN(st, db_.cached(std::string("SELECT ") + MEDIA_COLUMNS +
                            " FROM media WHERE status = 'done' AND id NOT IN (SELECT item_id FROM embeddings)"));
  TRY_ASSIGN(rows, read_media_rows(*st));
  std::erase_if(*rows, [](const MediaRow& r) { return embedding_text(r).empty(); });
  return std::move(*rows);
}

}  // namespace tessiva::core
