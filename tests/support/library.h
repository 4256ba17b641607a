// A fresh data root per test with its own AppState, the events it emitted, a
// catalog for setting up rows, file helpers for generated folder trees and a
// capture of standard error; and the same library as a plain value, for tests
// that hand the state their own bus or host, with rows made directly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/runtime/app_state.h"
#include "app/runtime/dispatch.h"
#include "core/catalog.h"
#include "core/identity.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/catalog_access.h"

namespace tessiva::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Sends this process's standard error to a file until text() is called or the
// object ends; children started meanwhile inherit the file.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.path() / "stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Restores standard error and returns what was written to the file so far
  // (children keep writing to it).
  std::string text() {
    restore();
    return read_file(path_);
  }
  // Gives this process its standard error back; children keep the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  TempDir dir_;
  fs::path path_;
  int saved_ = -1;
};

// Writes a file of `size` bytes, creating its folders.
inline void make_file(const fs::path& p, size_t size = 3) {
  fs::create_directories(p.parent_path());
  write_file(p, std::string(size, 'x'));
}

// Sets a file's modification time (Unix seconds, may be negative).
inline void set_mtime(const fs::path& p, int64_t unix_s) {
  struct timespec ts[2];
  ts[0].tv_sec = unix_s;
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// One library per test: its own data root, state and event log.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "data";
    fs::create_directories(root_);
    state_ = app::make_app_state(root_, app::AppHandle{});
    state_->events().subscribe([this](const platform::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
    auto cat = core::Catalog::open(state_->db_path.string());
    ASSERT_TRUE(cat) << cat.error().text();
    cat_.emplace(std::move(*cat));
  }

  app::AppState& st() { return *state_; }
  core::Catalog& cat() { return *cat_; }
  const fs::path& tmp() const { return dir_.path(); }

  // Runs a command as the page would; the reply text or the error text.
  Result<app::JsonText> run(std::string_view command, std::string_view payload) {
    return app::run_command(*state_, command, payload);
  }
  // The parsed reply of a command that must succeed.
  json ok(std::string_view command, std::string_view payload) {
    auto r = run(command, payload);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().text());
    if (!r) return json();
    return json::parse(r->text);
  }
  // The error text of a command that must fail.
  std::string err(std::string_view command, std::string_view payload) {
    auto r = run(command, payload);
    EXPECT_FALSE(r) << command << " replied " << (r ? r->text : "");
    return r ? std::string() : r.error().text();
  }

  // Payloads of the events named `name`, in order.
  std::vector<std::string> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // Sets columns of an existing row directly.
  void sql(const std::string& statement) {
    auto r = core::CatalogAccess::db(cat()).exec(statement);
    ASSERT_TRUE(r) << r.error().text() << " in " << statement;
  }

 private:
  TempDir dir_;
  fs::path root_;
  std::shared_ptr<app::AppState> state_;
  std::optional<core::Catalog> cat_;
  std::mutex mu_;
  std::vector<platform::Event> events_;
};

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
    EXPECT_TRUE(core::CatalogAccess::db(c)
                    .run("UPDATE media SET status = ?1 WHERE id = ?2", std::string(core::to_text(status)),
                         std::string_view(f.id))
                    .ok());
    return f.id;
  }
};

// A command's reply text, or "error: " and the error text.
inline std::string reply(app::AppState& st, std::string_view cmd, std::string_view payload) {
  auto r = app::run_command(st, cmd, payload);
  return r ? r->text : "error: " + r.error().text();
}

}  // namespace tessiva::testing
