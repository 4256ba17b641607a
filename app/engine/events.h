// The engine's start-up stage event: a label the page shows while a model loads.
#pragma once

#include <cstdint>
#include <string>

#include "app/platform/host.h"
#include "core/result.h"

namespace tessiva::app {

inline constexpr const char* EVENT_ENGINE_STAGE = "engine:stage";

struct EngineStage {
  std::string label;
};

std::string to_json(const EngineStage& v);
// Any thread.
Result<void> emit_engine_stage(platform::EventBus& bus, EngineStage v);

}  // namespace tessiva::app
