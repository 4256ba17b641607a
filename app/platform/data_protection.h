// The per-user protection of small secrets at rest: what the user's own data
// protection service does on other systems. A secret is sealed with AES-256-GCM
// under a random 256-bit key kept in one file that only the user can read; the
// sealed bytes are useless without that file. What a secret means, and where
// its sealed form is stored, is left to the callers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessiva::platform {

// The key file's name inside the data root.
inline constexpr const char* PROTECTION_KEY_FILE = "protection.key";

// Seals `plain` under the key in `key_file`, creating that file (mode 0600,
// 32 random bytes) when it does not exist yet. `purpose` is bound to the sealed
// bytes, so a secret sealed for one purpose never opens for another. Returns a
// fresh 12-byte nonce, the cipher text and the 16-byte tag, in that order.
// Errors name the key file and the system's cause. Any thread.
Result<std::string> protect_data(const std::filesystem::path& key_file, std::string_view plain,
                                 std::string_view purpose);

// Opens what protect_data sealed with the same key file and purpose. Fails when
// the key file is missing or damaged, or the bytes were changed or sealed under
// another key ("the protected value cannot be opened"). Never creates the key
// file. Any thread.
Result<std::string> unprotect_data(const std::filesystem::path& key_file, std::string_view sealed,
                                   std::string_view purpose);

}  // namespace tessiva::platform
