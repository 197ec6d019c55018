#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a consumer program against
# it twice: through find_package(norvex CONFIG) and through pkg-config. The consumer has headers
# of its own named like norvex's (shadow/), first on its include path; norvex must not take them.
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build_dir" --prefix "$tmp/prefix" >/dev/null
for f in bin/nodepeek bin/nodeserver lib/libnorvex.a include/norvex/norvex.h include/norvex/message/Message.h include/norvex/util/String.h share/man/man1/nodepeek.1 \
         lib/cmake/norvex/norvexConfig.cmake lib/pkgconfig/norvex.pc; do
  [ -e "$tmp/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done

cmake -S "$here" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake-build" >/dev/null
"$tmp/cmake-build/consumer" | grep -q "consumer built against the installed norvex"
if [ -e "$tmp/prefix/lib/libnorvex.so" ]; then
  ldd "$tmp/cmake-build/consumer_shared" | grep -q "$tmp/prefix/lib/libnorvex.so"
  "$tmp/cmake-build/consumer_shared" | grep -q "consumer built against the installed norvex"
fi

PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --exists norvex
c++ -std=c++17 -I"$here/shadow" "$here/consumer.cpp" -o "$tmp/consumer-pc" \
    $(PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" pkg-config --cflags --libs norvex)
# Where the shared library is installed, -lnorvex links it: the run finds it in the prefix.
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/consumer-pc" | grep -q "consumer built against the installed norvex"
echo "install test: both consumers built and ran"
