// The user's own key for the share service: one setting of the catalog, stored
// only in protected form ("enc1:" + base64 of the sealed bytes), turned back
// into the key by every reader. A plain value left by an older catalog is read
// as the key and protected on the spot. The key never reaches a log line, an
// event, an error text or the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog.h"
#include "core/result.h"

namespace tessiva::app::share {

inline constexpr const char* META_SHARE_KEY = "easysend_api_key";
inline constexpr const char* PROTECTED_PREFIX = "enc1:";
inline constexpr const char* KEY_MASK = "\u2022\u2022\u2022\u2022";

// The key file that protects the setting, inside the data root.
std::filesystem::path share_key_file(const std::filesystem::path& data_root);

// The stored key: none when it was never set (or its protected form cannot be
// opened any more, say after the key file was lost), "" when it was cleared.
// A plain stored value is returned as it is and re-protected in the catalog (a
// failure there writes one line to standard error and is no error). Catalog
// read failures are returned. Any thread.
Result<std::optional<std::string>> read_share_key(core::Catalog& cat, const std::filesystem::path& key_file);

// Stores `key` (already trimmed) in protected form, or the empty text for an
// empty key. Fails without storing anything when the key cannot be protected.
Result<void> store_share_key(core::Catalog& cat, const std::filesystem::path& key_file, std::string_view key);

// The protected text of `key` ("enc1:" + base64), and back.
Result<std::string> protect_key(const std::filesystem::path& key_file, std::string_view key);
Result<std::string> unprotect_key(const std::filesystem::path& key_file, std::string_view stored);

// What the page may see of a key: "" for none, else the mask followed by the
// key's last four characters; a key of eight characters or fewer shows the mask
// alone, so the page never holds most of a short key.
std::string masked_key(const std::optional<std::string>& key);

}  // namespace tessiva::app::share
