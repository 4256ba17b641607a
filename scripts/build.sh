#!/usr/bin/env bash
# Configures and builds everything into build/ (incremental).
# TESSIVA_WERROR=ON in the environment makes compiler warnings errors (./test).
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
if [ -n "${TESSIVA_WERROR:-}" ]; then args+=("-DTESSIVA_WERROR=${TESSIVA_WERROR}"); fi
# ccache (installed by setup.sh) makes rebuilds on the same machine fast. No
# base folder is set: the build bakes absolute paths into some definitions,
# and a base folder would rewrite them to relative ones.
launcher=()
if command -v ccache >/dev/null; then
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache" "-DCMAKE_C_COMPILER_LAUNCHER=ccache")
fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "${args[@]}" >/dev/null
elif [ ${#args[@]} -gt 0 ] && ! grep -q "^TESSIVA_WERROR:BOOL=${TESSIVA_WERROR}\$" build/CMakeCache.txt; then
  cmake -S . -B build "${args[@]}" >/dev/null
fi
cmake --build build -j"$(nproc)"
