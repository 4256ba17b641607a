// Sharing's commands: the share itself and its cancellation, the remembered
// links, and the user's key for the share service. The upload keeps its cancel
// flag in AppState, so a cancel reaches a running upload without either
// knowing the other.
#pragma once

#include <string>

#include "app/base/json_writer.h"
#include "app/runtime/dispatch.h"
#include "core/catalog.h"

namespace tessiva::app {

// ---- Limits and texts of the records
inline constexpr int64_t SHARE_LIST_LIMIT = 50;
inline constexpr int64_t ALBUM_SHARE_LIST_LIMIT = 20;
inline constexpr const char* NOT_A_LINK =
    "That does not look like a link. Paste the whole address, starting with https://";
inline constexpr const char* NO_CODE = "That link has no code on the end of it";

// share_bundle, cancel_share, list_shares, album_shares, remember_share,
// forget_share, easysend_key, set_easysend_key.
void register_share_commands(CommandRegistry& r);

// A JSON array of share records, keys in column order. Pure.
JsonText json_share_list(const std::vector<core::ShareRow>& rows);

}  // namespace tessiva::app
