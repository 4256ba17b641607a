// Faces and regions written straight into a test's catalog.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"

namespace tessiva::testing {

// One stored face or region: a square box of width `w` at (x, y).
struct SeedFace {
  std::string id;
  std::string item;
  std::optional<std::string> subject;
  std::vector<float> vec = {1, 0};
  float w = 120;
  core::EmbedKind kind = core::EmbedKind::Face;
  bool ignored = false;
  bool auto_tagged = false;
  float det_score = 0.75f;
  float x = 10, y = 20;
};

inline void put_seed_face(core::Catalog& cat, const SeedFace& f) {
  core::FaceRow r;
  r.id = f.id;
  r.item_id = f.item;
  r.subject_id = f.subject;
  r.x = f.x;
  r.y = f.y;
  r.w = f.w;
  r.h = f.w;
  r.det_score = f.det_score;
  r.embed_kind = f.kind;
  r.vec = f.vec;
  r.ignored = f.ignored;
  r.auto_tagged = f.auto_tagged;
  auto ok = cat.put_face(r);
  ASSERT_TRUE(ok) << ok.error().text();
}

// A face id from a small number: 16 lower-case hex digits.
inline std::string face_hex(int n) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", n);
  return id;
}

}  // namespace tessiva::testing
