#!/usr/bin/env bash
# cmake --install into a fresh folder, then a consumer built against that tree twice: through the
# CMake package and through pkg-config. Both run from outside the build tree. The consumer gets
# the build's own compile and link flags (a sanitizer's run time must be in the program too).
#   check_install.sh BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR VERSION C_FLAGS LINK_FLAGS
set -euo pipefail
build=$1 work=$2 consumer=$3 version=$4
cflags="-Wall -Wextra -Werror $5" ldflags=$6
rm -rf "$work" && mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name "libqzwfpapi.so.$version" -type f)")
soname=$(objdump -p "$libdir/libqzwfpapi.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] && [ -L "$libdir/$soname" ] && [ -L "$libdir/libqzwfpapi.so" ] \
  || { echo "FAILED the library's SONAME ($soname) and its links"; ls -l "$libdir"; exit 1; }
for file in bin/qzcfw include/qzwfpapi.h share/man/man1/qzcfw.1; do
  [ -f "$prefix/$file" ] || { echo "FAILED $file is not installed"; exit 1; }
done
# The manual page holds every command's help, a leaf of a nested group among them.
grep -q '^\.SS "qzcfw rule set add"' "$prefix/share/man/man1/qzcfw.1" \
  || { echo "FAILED the manual page lacks the commands' help"; exit 1; }
"$prefix/bin/qzcfw" --version

# The installed tree is moved first: nothing in it may name the folder it was installed to.
libdir=$work/moved/${libdir#"$prefix"/}
mv "$prefix" "$work/moved" && prefix=$work/moved

cmake -S "$consumer/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCONSUMER_SOURCE="$consumer/consumer.c" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion qzwfpapi)" = "$version" ] || { echo "FAILED pkg-config's version"; exit 1; }
# shellcheck disable=SC2046,SC2086
cc $cflags $ldflags -o "$work/pkgconfig-consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs qzwfpapi)
LD_LIBRARY_PATH=$(pkg-config --variable=libdir qzwfpapi) "$work/pkgconfig-consumer"
