// The two ONNX engine slots of AppState: each engine is loaded on first use and
// then stays for every later user. A user takes the engine out of its slot, the
// blocking pool runs the work with it, and the engine goes back. The slot is
// held by a lease from taking the engine until it is back; the lease travels
// with the blocking task, so a caller that stops waiting (time limit, cancel)
// never loses the engine: the task puts it back when it ends. Only the work
// that fails abnormally (throws) loses its engine; the next user loads anew.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/base/applog.h"
#include "app/media/imaging.h"
#include "app/people/faces.h"
#include "app/people/regions.h"
#include "app/platform/child.h"
#include "app/runtime/app_state.h"
#include "core/result.h"

namespace tessiva::app {

// How long a user waits (for the slot and for its work) and what stops it early.
struct EngineWait {
  // None: wait as long as it takes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // May be empty; checked while waiting.
  CancelFlag cancel;
};

// What a user gets when its time limit passes (its cancel flag gives
// platform::CANCELLED_BY_OPERATOR); the work itself runs on to its end and its
// engine returns to the slot.
inline constexpr const char* ENGINE_WAIT_EXPIRED = "no result within the time limit";

// Log lines and texts of one slot.
struct SlotTexts {
  const char* loading;      // "face engine: loading models"
  const char* ready;        // "face engine: ready"
  const char* failed;       // "face engine: FAILED TO LOAD - " + error
  const char* unavailable;  // the slot was empty when a user took the engine
  const char* task_failed;  // the blocking task ended abnormally: + what()
};
inline constexpr SlotTexts FACE_SLOT_TEXTS{"face engine: loading models", "face engine: ready",
                                           "face engine: FAILED TO LOAD - ", "face engine unavailable after init",
                                           "face engine task failed: "};
inline constexpr SlotTexts REGION_SLOT_TEXTS{"region engine: loading models", "region engine: ready",
                                             "region engine: FAILED TO LOAD - ", "region engine unavailable after init",
                                             "region engine task failed: "};

namespace slot_detail {

// The hold on a slot: taken while the slot is free, released (with the engine
// put back, or not) exactly once, from whichever thread ends up holding it.
template <class T>
class Lease {
 public:
  explicit Lease(EngineSlot<T>* slot) : slot_(slot) {}
  Lease(Lease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  // Frees the slot; a non-empty `engine` goes back into it first (replacing any).
  void release(std::shared_ptr<T> engine = nullptr) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      if (engine) slot_->engine = std::move(engine);
      slot_->leased = false;
    }
    slot_->lease_freed.notify_all();
    slot_ = nullptr;
  }

 private:
  EngineSlot<T>* slot_;
};

inline bool cancelled(const EngineWait& wait) { return wait.cancel && wait.cancel->load(); }

// The next moment to look at the cancel flag and the deadline again.
inline std::chrono::steady_clock::time_point next_check(const EngineWait& wait) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  if (wait.deadline && *wait.deadline < until) until = *wait.deadline;
  return until;
}

inline bool expired(const EngineWait& wait) {
  return wait.deadline && std::chrono::steady_clock::now() >= *wait.deadline;
}

// Waits until the slot is free and takes it.
template <class T>
Result<Lease<T>> acquire(EngineSlot<T>& slot, const EngineWait& wait) {
  std::unique_lock lock(slot.mu);
  while (slot.leased) {
    if (cancelled(wait)) return Error::message(platform::CANCELLED_BY_OPERATOR);
    if (expired(wait)) return Error::message(ENGINE_WAIT_EXPIRED);
    slot.lease_freed.wait_until(lock, next_check(wait));
  }
  slot.leased = true;
  return Lease<T>(&slot);
}

// Waits for a blocking task's result within `wait`.
template <class R>
R await(std::future<R>& fut, const EngineWait& wait) {
  if (!wait.deadline && !wait.cancel) return fut.get();
  for (;;) {
    if (cancelled(wait)) return Error::message(platform::CANCELLED_BY_OPERATOR);
    if (fut.wait_until(next_check(wait)) == std::future_status::ready) return fut.get();
    if (expired(wait)) return Error::message(ENGINE_WAIT_EXPIRED);
  }
}

// Makes sure `slot` holds an engine, loading it with `load()` on the blocking
// pool while the lease is held. The loading task keeps the lease, so a load
// whose caller stopped waiting still fills the slot.
template <class T, class Load>
Result<void> ensure(Runtime& rt, EngineSlot<T>& slot, const SlotTexts& texts, Load load, const EngineWait& wait) {
  TRY_ASSIGN(lease, acquire(slot, wait));
  {
    std::lock_guard lock(slot.mu);
    if (slot.engine) return Ok();  // the lease is released on return
  }
  applog::append_line(texts.loading);
  auto task = [lease = std::move(*lease), load = std::move(load), texts]() mutable -> Result<void> {
    std::optional<Result<T>> loaded;
    try {
      loaded.emplace(load());
    } catch (const std::exception& e) {
      return Error::message(std::string(texts.task_failed) + e.what());
    } catch (...) {
      return Error::message(std::string(texts.task_failed) + "unknown failure");
    }
    if (!*loaded) {
      applog::append_line(std::string(texts.failed) + loaded->error().text());
      return loaded->error();
    }
    applog::append_line(texts.ready);
    lease.release(std::make_shared<T>(std::move(**loaded)));
    return Ok();
  };
  auto fut = rt.blocking().run(std::move(task));
  return await(fut, wait);
}

// Takes the engine out of `slot`, runs `work(engine)` on the blocking pool and
// puts the engine back when the work ends, whether or not the caller still waits.
template <class T, class Work>
auto use(Runtime& rt, EngineSlot<T>& slot, const SlotTexts& texts, Work work, const EngineWait& wait)
    -> std::invoke_result_t<Work&, T&> {
  using R = std::invoke_result_t<Work&, T&>;
  TRY_ASSIGN(lease, acquire(slot, wait));
  std::shared_ptr<T> engine;
  {
    std::lock_guard lock(slot.mu);
    engine = std::move(slot.engine);
  }
  if (!engine) return Error::message(texts.unavailable);
  auto task = [lease = std::move(*lease), engine = std::move(engine), work = std::move(work), texts]() mutable -> R {
    std::optional<R> out;
    try {
      out.emplace(work(*engine));
    } catch (const std::exception& e) {
      // The engine goes down with the failed task; the next user loads anew.
      engine.reset();
      lease.release();
      return Error::message(std::string(texts.task_failed) + e.what());
    } catch (...) {
      engine.reset();
      lease.release();
      return Error::message(std::string(texts.task_failed) + "unknown failure");
    }
    lease.release(std::move(engine));
    return std::move(*out);
  };
  auto fut = rt.blocking().run(std::move(task));
  return await(fut, wait);
}

}  // namespace slot_detail

// ---- Loading on first use. Command or task threads, never the blocking pool
// (the load runs there). Errors: the loader's text (logged as "... FAILED TO
// LOAD - " + text), the task-failure text, or the two wait texts above.

Result<void> ensure_face_engine(AppState& st, const EngineWait& wait = {});
Result<void> ensure_region_engine(AppState& st, const EngineWait& wait = {});

// ---- Using an engine: ensure, take it out, run `work(engine)` on the blocking
// pool, put it back. `work` returns a Result and owns its inputs. Errors: those
// of ensure, "face engine unavailable after init" ("region …") when the slot
// emptied in between, the task-failure text, the work's own error, the wait texts.

template <class Work>
auto with_face_engine(AppState& st, Work work, const EngineWait& wait = {})
    -> std::invoke_result_t<Work&, FaceEngine&> {
  if (auto ok = ensure_face_engine(st, wait); !ok) return ok.error();
  return slot_detail::use(*st.runtime, st.face_engine, FACE_SLOT_TEXTS, std::move(work), wait);
}

template <class Work>
auto with_region_engine(AppState& st, Work work, const EngineWait& wait = {})
    -> std::invoke_result_t<Work&, RegionEngine&> {
  if (auto ok = ensure_region_engine(st, wait); !ok) return ok.error();
  return slot_detail::use(*st.runtime, st.region_engine, REGION_SLOT_TEXTS, std::move(work), wait);
}

// A photo with the faces found in it (the photo is handed back for the crops).
struct FaceScan {
  DecodedImage image;
  std::vector<FaceDetection> faces;
};

// The faces of `image` (moved in; dropped on failure). Face pass and video face
// pass.
Result<FaceScan> detect_with_face_engine(AppState& st, DecodedImage image, const EngineWait& wait = {});

// The animals of `image` with their embeddings (the image is consumed). Pet pass.
Result<std::vector<RegionHit>> detect_with_region_engine(AppState& st, DecodedImage image, const EngineWait& wait = {});

// The embedding of one box drawn by the user on `image` (consumed).
Result<std::vector<float>> embed_region_with_engine(AppState& st, DecodedImage image, float x, float y, float w,
                                                    float h, const EngineWait& wait = {});

// Decodes `path` upright on the blocking pool (decode_image_oriented); the caller
// waits on the future with its own time limit. A decoder that throws leaves its
// exception in the future. Any thread but the blocking pool's.
std::future<Result<DecodedImage>> decode_image_task(AppState& st, std::string path);

// Decodes on the blocking pool and waits. The outer error is a task that ended
// abnormally ("decode task failed: <what>"); the inner result is the decoder's.
Result<Result<DecodedImage>> decode_image_waited(AppState& st, std::string path);

}  // namespace tessiva::app
