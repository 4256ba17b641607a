// Landmark points as JSON.
#include "app/people/landmarks.h"

namespace tessiva::app {

void write_landmarks(JsonWriter& w, const Landmarks& lm) {
  w.begin_array();
  for (const auto& p : lm) w.begin_array().f32(p[0]).f32(p[1]).end_array();
  w.end_array();
}

}  // namespace tessiva::app
