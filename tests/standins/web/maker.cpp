// The maker's web site: version file and feature-request form.
// Scripted by the environment (routes are added by the update-check work).
#include "web.h"

namespace webstandin {

void add_maker_routes(httplib::Server&) {}

}  // namespace webstandin
