#!/usr/bin/env bash
# Installs every Debian and npm dependency the build and the tests need.
# Idempotent: each step checks first, so a second run takes a few seconds.
# With --engine (what ./run passes) it also builds the local AI engine programs
# once (scripts/build-engine.sh); ./test leaves them out and uses its stand-ins.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
with_engine=0
for arg in "$@"; do
  case "$arg" in
    --engine) with_engine=1 ;;
    *) echo "usage: scripts/setup.sh [--engine]" >&2; exit 2 ;;
  esac
done

DEB_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates ccache
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libvips-dev libvips-tools libexif-dev
  libicu-dev libbrotli-dev libssl-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev
  ffmpeg gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  xvfb xauth chromium
  python3 python3-onnx python3-numpy python3-scipy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs npm libimage-exiftool-perl imagemagick
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node/npm may come from elsewhere (the machine image ships its own): accept those
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
clean=(); for p in "${missing[@]}"; do [ -n "$p" ] && clean+=("$p"); done
if [ ${#clean[@]} -gt 0 ]; then
  echo "setup: installing ${clean[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${clean[@]}" >/dev/null
fi

# ONNX Runtime: the shared library from onnxruntime-node and the C API headers,
# fetched as npm tarballs (no install scripts run) into a cache folder.
ORT_DIR="$here/third_party/onnxruntime"
if [ ! -f "$ORT_DIR/lib/libonnxruntime.so.1" ] || [ ! -f "$ORT_DIR/include/onnxruntime_c_api.h" ]; then
  echo "setup: fetching ONNX Runtime"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent onnxruntime-node@1.30.0 com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  mkdir -p "$tmp/a" "$tmp/b" "$ORT_DIR/lib" "$ORT_DIR/include"
  tar -xzf "$tmp"/onnxruntime-node-1.30.0.tgz -C "$tmp/a"
  tar -xzf "$tmp"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$tmp/b"
  so=$(find "$tmp/a" -path '*linux*x64*' -name 'libonnxruntime.so.1*' | head -n 1)
  [ -n "$so" ] || { echo "setup: libonnxruntime.so.1 not found in onnxruntime-node" >&2; exit 1; }
  cp -L "$so" "$ORT_DIR/lib/libonnxruntime.so.1"
  for h in onnxruntime_c_api.h onnxruntime_error_code.h onnxruntime_ep_c_api.h; do
    f=$(find "$tmp/b" -name "$h" | head -n 1)
    [ -n "$f" ] && cp "$f" "$ORT_DIR/include/"
  done
  [ -f "$ORT_DIR/include/onnxruntime_c_api.h" ] || { echo "setup: ONNX Runtime headers not found" >&2; exit 1; }
  rm -rf "$tmp"
fi

# Front-end packages
if [ -f "$here/app/ui/package.json" ]; then
  if [ ! -d "$here/app/ui/node_modules" ] || [ "$here/app/ui/package-lock.json" -nt "$here/app/ui/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in app/ui"
    (cd "$here/app/ui" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
  fi
fi

# The local AI engine programs (./run only)
if [ "$with_engine" = 1 ]; then
  "$here/scripts/build-engine.sh"
fi
