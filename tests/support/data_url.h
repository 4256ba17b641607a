// Reading back the JPEG data URLs that events carry ("data:image/jpeg;base64,…"):
// the decoded picture, so a test can check its size and bands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/media/imaging.h"
#include "support/temp_dir.h"

namespace tessiva::testing {

// Standard Base64 (with or without padding) to bytes.
inline std::string unbase64(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(abc.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The picture of a JPEG data URL, written to `dir` and decoded.
inline app::DecodedImage data_url_image(const std::string& url, const std::filesystem::path& dir) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  write_file(dir / "data-url.jpg", unbase64(url.substr(prefix.size())));
  auto img = app::decode_image_oriented((dir / "data-url.jpg").string());
  EXPECT_TRUE(img) << img.error().text();
  return std::move(*img);
}

}  // namespace tessiva::testing
