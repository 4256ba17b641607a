// Shared pieces of the shell command tests: a temporary data root with its
// catalog, rows made directly, and the web stand-in started per test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtime/app_state.h"
#include "core/catalog.h"
#include "core/identity.h"
#include "shell/scoped_env.h"
#include "shell/temp_dir.h"
#include "standins/web/process.h"

namespace tessiva::testing {

namespace fs = std::filesystem;

// A data root with a migrated catalog and an AppState over it.
struct Library {
  TempDir dir;
  std::shared_ptr<app::AppState> st;
  Library(app::AppHandle handle = {}) {
    st = app::make_app_state(dir.path(), std::move(handle));
    fs::create_directories(st->thumbs_dir);
    auto cat = core::Catalog::open(st->db_path.string());
    EXPECT_TRUE(cat.ok());
  }
  core::Catalog cat() {
    auto c = core::Catalog::open(st->db_path.string());
    if (!c) ADD_FAILURE() << c.error().text();
    return std::move(*c);
  }
  std::string db() const { return st->db_path.string(); }

  // Inserts a row for `path` (the file need not exist) with the given kind and
  // status; returns its id.
  std::string add_item(const std::string& path, core::MediaKind kind, core::MediaStatus status,
                       std::optional<int64_t> modified = std::nullopt) {
    core::MediaFile f;
    f.id = core::item_id_for_path(path);
    f.kind = kind;
    f.path = path;
    f.filename = fs::path(path).filename().string();
    f.bytes = 10;
    f.modified_unix = modified;
    auto c = cat();
    EXPECT_TRUE(c.insert_media(f, 1000).ok());
    EXPECT_TRUE(c.db().run("UPDATE media SET status = ?1 WHERE id = ?2", std::string(core::to_text(status)),
                           std::string_view(f.id)).ok());
    return f.id;
  }
};

}  // namespace tessiva::testing
