// Share commands.
#include "app/share/share_commands.h"

#include "app/base/json_writer.h"

namespace tessiva::app {

namespace {

// Sets the share upload's current cancel flag; the upload stops at its next check.
Result<JsonText> cancel_share_command(AppState& st, const Args&) {
  st.share_cancel_token()->store(true);
  return json_null();
}

}  // namespace

void register_share_commands(CommandRegistry& r) { r.add("cancel_share", &cancel_share_command); }

}  // namespace tessiva::app
