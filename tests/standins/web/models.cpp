// The model file server (routes are added by the model-download work).
#include "web.h"

namespace webstandin {

void add_model_routes(httplib::Server&) {}

}  // namespace webstandin
