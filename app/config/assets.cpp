// Lookup and Brotli decoding of the embedded front-end files.
#include "app/config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tessiva::config {

std::optional<Asset> load_asset(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  auto table = embedded_assets();
  auto it = std::find_if(table.begin(), table.end(), [&](const AssetEntry& e) { return e.path == request_path; });
  if (it == table.end()) return std::nullopt;
  Asset a;
  a.mime = std::string(it->mime);
  a.bytes.resize(it->raw_size);
  size_t out_size = a.bytes.size();
  auto rc = BrotliDecoderDecompress(it->brotli.size(), reinterpret_cast<const uint8_t*>(it->brotli.data()), &out_size,
                                    reinterpret_cast<uint8_t*>(a.bytes.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->raw_size) return std::nullopt;
  return a;
}

}  // namespace tessiva::config
