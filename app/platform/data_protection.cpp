// AES-256-GCM sealing under a per-user key file. The key file is published
// whole with link(2), so two first users never see half a key and the first
// one to publish wins; it is created 0600 and read without following links.
#include "app/platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessiva::platform {

namespace {

namespace fs = std::filesystem;

// Both functions below rely on one layout: nonce, then cipher text as long as the plain text, then
// tag. A 5-byte secret is sealed into 12 + 5 + 16 = 33 bytes. Changing any of these sizes makes
// existing key files or sealed values unreadable.
constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
using Key = std::array<unsigned char, KEY_BYTES>;

// Never copy one: both copies would close the same descriptor.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

Error key_error(const char* what, const fs::path& p, int err) {
  return Error::message(std::string(what) + " '" + p.string() + "': " + std::strerror(err));
}

// The key, or an error; `missing` is set when the file does not exist.
Result<Key> read_key(const fs::path& p, bool* missing) {
  FdCloser f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) {
    const int err = errno;
    // Only ENOENT counts as missing. A link at the path (refused by O_NOFOLLOW) or a denied open
    // stays an error and does not lead to a new key.
    if (missing) *missing = (err == ENOENT);
    return key_error("cannot open the protection key", p, err);
  }
  struct stat sb;
  if (::fstat(f.fd, &sb) != 0) return key_error("cannot examine the protection key", p, errno);
  // The size must match exactly, so a truncated or longer file is refused instead of yielding part
  // of a key.
  if (!S_ISREG(sb.st_mode) || sb.st_size != static_cast<off_t>(KEY_BYTES))
    return Error::message("the protection key '" + p.string() + "' is damaged");
  Key key{};
  size_t got = 0;
  while (got < KEY_BYTES) {
    const ssize_t n = ::read(f.fd, key.data() + got, KEY_BYTES - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::message("the protection key '" + p.string() + "' is damaged");
    got += static_cast<size_t>(n);
  }
  return key;
}

// Writes a fresh key beside `p` and publishes it under that name unless
// another writer got there first; either way the published key is returned.
Result<Key> create_key(const fs::path& p) {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return Error::message("cannot draw a random protection key");
  std::error_code ec;
  // A failure is not reported here; mkstemp then fails in the absent folder and supplies the
  // cause.
  fs::create_directories(p.parent_path(), ec);
  std::string tmpl = p.string() + ".XXXXXX";
  // The temporary sits in the key's own folder because link cannot cross file systems. mkstemp
  // writes the real name into `tmpl`, so `tmp` may copy it only afterwards.
  FdCloser f{::mkstemp(tmpl.data())};  // mode 0600
  if (f.fd < 0) return key_error("cannot create the protection key", p, errno);
  // Drops the temporary name on every return; once linked, the key lives on under `p`.
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } tmp{tmpl};
  if (::fchmod(f.fd, 0600) != 0) return key_error("cannot create the protection key", p, errno);
  size_t put = 0;
  while (put < key.size()) {
    const ssize_t n = ::write(f.fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return key_error("cannot write the protection key", p, errno);
    put += static_cast<size_t>(n);
  }
  // Flushed before linking, so the final name is not given to contents that are still unwritten.
  if (::fsync(f.fd) != 0) return key_error("cannot write the protection key", p, errno);
  if (::link(tmpl.c_str(), p.c_str()) != 0 && errno != EEXIST)
    return key_error("cannot publish the protection key", p, errno);
  // Reads back instead of returning `key`: after EEXIST the published key is another writer's, and
  // values sealed under ours could never be opened.
  return read_key(p, nullptr);
}

}  // namespace

Result<std::string> protect_data(const fs::path& key_file, std::string_view plain, std::string_view purpose) {
  bool missing = false;
  auto key = read_key(key_file, &missing);
  // A damaged key is reported, not replaced, since a new one could not open values sealed earlier.
  if (!key && missing) key = create_key(key_file);
  if (!key) return key.error();

  std::string out(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + NONCE_BYTES;
  // GCM must not reuse a nonce under one key, so each call draws its own, and sealing the same
  // text twice gives different bytes.
  if (RAND_bytes(nonce, static_cast<int>(NONCE_BYTES)) != 1) return Error::message("cannot draw a random nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The order matters: the null output buffer feeds `purpose` in as authenticated but unencrypted
  // data, which must precede the text, and the tag exists only after the final call.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), body + plain.size()) == 1;
  if (!ok) return Error::message("cannot protect the value");
  return out;
}

Result<std::string> unprotect_data(const fs::path& key_file, std::string_view sealed, std::string_view purpose) {
  // Keeps the unsigned subtraction for `body_len` from wrapping: 27 bytes are refused, 28 give an
  // empty body.
  if (sealed.size() < NONCE_BYTES + TAG_BYTES) return Error::message("the protected value cannot be opened");
  TRY_ASSIGN(key, read_key(key_file, nullptr));
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t body_len = sealed.size() - NONCE_BYTES - TAG_BYTES;
  const auto* body = nonce + NONCE_BYTES;
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(NONCE_BYTES + body_len));
  std::string plain(body_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // DecryptUpdate fills `plain` before anything is verified; only the final call compares the tag,
  // so `plain` must not be used unless the whole chain succeeds.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                                    static_cast<int>(purpose.size())) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  // A wrong key, a different purpose and altered bytes all show up as the same tag mismatch, hence
  // one message.
  if (!ok) return Error::message("the protected value cannot be opened");
  return plain;
}

}  // namespace tessiva::platform
