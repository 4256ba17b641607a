// The five landmark points of a face (eyes, nose, mouth corners) and their
// JSON form, shared by the face records and the events that carry faces.
#pragma once

#include <array>

#include "app/base/json_writer.h"

namespace tessiva::app {

// Five landmark points of a face, each [x, y].
using Landmarks = std::array<std::array<float, 2>, 5>;

// The "lm" value: five [x, y] pairs of 32-bit floats; NaN or infinite as null.
void write_landmarks(JsonWriter& w, const Landmarks& lm);

}  // namespace tessiva::app
