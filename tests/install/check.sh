#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a consumer
# against it twice: through pkg-config and through find_package(qzhttp).
set -euo pipefail
BUILD=$1
SRC=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
LIBDIR=$(dirname "$(find "$WORK/prefix" -name 'libqzhttp.so' | head -1)")
export LD_LIBRARY_PATH="$LIBDIR"

# pkg-config
export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
c++ -std=c++17 "$SRC/consumer/main.cpp" -o "$WORK/pc-consumer" \
    $(pkg-config --cflags --libs qzhttp) $(pkg-config --variable=libs_private qzhttp 2>/dev/null || true)
"$WORK/pc-consumer" | grep -q '^1.0.0.0000 1$'

# CMake package
cmake -S "$SRC/consumer" -B "$WORK/cm" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/cm" >/dev/null
"$WORK/cm/consumer" | grep -q '^1.0.0.0000 1$'
echo "install check passed"
