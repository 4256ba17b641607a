// What a vector search must answer, worked out the slow way: the embeddings
// table read afresh, row by row, through a VectorIndex and top_k.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog.h"
#include "core/vector.h"

namespace tessiva::testing {

using Hits = std::vector<std::pair<std::string, float>>;

inline Hits hits_of(const std::vector<core::ScoredItem>& v) {
  Hits out;
  for (const auto& h : v) out.emplace_back(h.item_id, h.score);
  return out;
}

// The table read afresh on `db`, row by row in the order SQLite yields them.
inline Hits fresh_nearest(const core::Db& db, std::span<const float> query, size_t k) {
  core::VectorIndex index;
  auto st = db.prepare("SELECT item_id, vec FROM embeddings");
  EXPECT_TRUE(st) << st.error().text();
  for (;;) {
    auto has = st->step();
    EXPECT_TRUE(has);
    if (!has || !*has) break;
    auto b = st->blob_view(1);
    index.push(*st->text(0), {reinterpret_cast<const int8_t*>(b.data()), b.size()});
  }
  return hits_of(core::vector::top_k(index, query, k));
}

}  // namespace tessiva::testing
