// Sharing's commands. The upload itself keeps its cancel flag in AppState, so
// a cancel reaches a running upload without either knowing the other.
#pragma once

#include "app/runtime/dispatch.h"

namespace tessiva::app {

// cancel_share.
void register_share_commands(CommandRegistry& r);

}  // namespace tessiva::app
