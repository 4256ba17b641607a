// The share-service key at rest: sealed by the platform's data protection,
// written into meta as text, and never written anywhere in clear.
#include "app/share/share_key.h"

#include <openssl/evp.h>

#include "app/base/applog.h"
#include "app/platform/data_protection.h"

namespace tessiva::app::share {

namespace {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for as zeros.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::filesystem::path share_key_file(const std::filesystem::path& data_root) {
  return data_root / platform::PROTECTION_KEY_FILE;
}

Result<std::string> protect_key(const std::filesystem::path& key_file, std::string_view key) {
  TRY_ASSIGN(sealed, platform::protect_data(key_file, key, META_SHARE_KEY));
  return std::string(PROTECTED_PREFIX) + base64_encode(*sealed);
}

Result<std::string> unprotect_key(const std::filesystem::path& key_file, std::string_view stored) {
  if (!stored.starts_with(PROTECTED_PREFIX)) return Error::message("the value is not protected");
  const auto sealed = base64_decode(stored.substr(std::string_view(PROTECTED_PREFIX).size()));
  if (!sealed) return Error::message("the protected value cannot be opened");
  return platform::unprotect_data(key_file, *sealed, META_SHARE_KEY);
}

Result<std::optional<std::string>> read_share_key(core::Catalog& cat, const std::filesystem::path& key_file) {
  TRY_ASSIGN(stored, cat.get_meta(META_SHARE_KEY));
  if (!*stored) return std::optional<std::string>();
  const std::string& value = **stored;
  if (value.empty()) return std::optional<std::string>(std::string());
  if (value.starts_with(PROTECTED_PREFIX)) {
    auto key = unprotect_key(key_file, value);
    if (!key) {
      // A key protected for another user or machine: shares go on without one.
      applog::stderr_line("share: the stored EasySend key cannot be read: " + key.error().text());
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*key));
  }
  // A plain value from an older catalog: the key as it is, protected from now on.
  auto sealed = protect_key(key_file, value);
  Result<void> stored_ok = sealed ? cat.set_meta(META_SHARE_KEY, *sealed) : Result<void>(sealed.error());
  if (!stored_ok) applog::stderr_line("share: could not protect the stored EasySend key: " + stored_ok.error().text());
  return std::optional<std::string>(value);
}

Result<void> store_share_key(core::Catalog& cat, const std::filesystem::path& key_file, std::string_view key) {
  if (key.empty()) return cat.set_meta(META_SHARE_KEY, "");
  TRY_ASSIGN(sealed, protect_key(key_file, key));
  return cat.set_meta(META_SHARE_KEY, *sealed);
}

std::string masked_key(const std::optional<std::string>& key) {
  if (!key || key->empty()) return "";
  // The start of each of the last four characters (UTF-8 lead bytes).
  size_t chars = 0;
  size_t cut = key->size();
  for (size_t i = key->size(); i-- > 0;) {
    if ((static_cast<unsigned char>((*key)[i]) & 0xC0) != 0x80) {
      ++chars;
      if (chars <= 4) cut = i;
    }
  }
  if (chars <= 8) return KEY_MASK;
  return std::string(KEY_MASK) + key->substr(cut);
}

}  // namespace tessiva::app::share
