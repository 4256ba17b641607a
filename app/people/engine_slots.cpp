// The face and region slots' loaders and the engine work of the passes.
#include "app/people/engine_slots.h"

namespace tessiva::app {

// Loads an engine into its slot when the slot is empty and hands decoded images to the face or
// region engine as blocking-pool tasks. The detect and embed functions go through with_face_engine
// or with_region_engine, which first call the ensure functions here and then take the engine out
// for the work. Each task owns its image, because it can outlive a caller that stops waiting.
Result<void> ensure_face_engine(AppState& st, const EngineWait& wait) {
  // Copies the library and directory values, since the load may still be running after the caller
  // has returned.
  auto load = [lib = st.tools.onnxruntime, dir = st.onnx_models_dir] { return FaceEngine::load(lib, dir); };
  return slot_detail::ensure(*st.runtime, st.face_engine, FACE_SLOT_TEXTS, std::move(load), wait);
}

Result<void> ensure_region_engine(AppState& st, const EngineWait& wait) {
  auto load = [lib = st.tools.onnxruntime, dir = st.onnx_models_dir] { return RegionEngine::load(lib, dir); };
  return slot_detail::ensure(*st.runtime, st.region_engine, REGION_SLOT_TEXTS, std::move(load), wait);
}

Result<FaceScan> detect_with_face_engine(AppState& st, DecodedImage image, const EngineWait& wait) {
  // Mutable so that the image can move on into the FaceScan once detection succeeds.
  auto work = [img = std::move(image)](FaceEngine& engine) mutable -> Result<FaceScan> {
    TRY_ASSIGN(faces, engine.detect_and_embed(img));
    return FaceScan{std::move(img), std::move(*faces)};
  };
  return with_face_engine(st, std::move(work), wait);
}

Result<std::vector<RegionHit>> detect_with_region_engine(AppState& st, DecodedImage image, const EngineWait& wait) {
  auto work = [img = std::move(image)](RegionEngine& engine) { return detect_regions_task(engine, img); };
  return with_region_engine(st, std::move(work), wait);
}

Result<std::vector<float>> embed_region_with_engine(AppState& st, DecodedImage image, float x, float y, float w,
                                                    float h, const EngineWait& wait) {
  auto work = [img = std::move(image), x, y, w, h](RegionEngine& engine) { return engine.embed_box(img, x, y, w, h); };
  return with_region_engine(st, std::move(work), wait);
}

std::future<Result<DecodedImage>> decode_image_task(AppState& st, std::string path) {
  return st.runtime->blocking().run([p = std::move(path)] { return decode_image_oriented(p); });
}

Result<Result<DecodedImage>> decode_image_waited(AppState& st, std::string path) {
  auto decoding = decode_image_task(st, std::move(path));
  try {
    // get() rethrows what the decoder threw, which becomes the outer error; a decode that returned
    // an error arrives as the inner result.
    return decoding.get();
  } catch (const std::exception& e) {
    return Error::message(std::string("decode task failed: ") + e.what());
  } catch (...) {
    return Error::message("decode task failed");
  }
}

}  // namespace tessiva::app
