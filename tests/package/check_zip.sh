#!/usr/bin/env bash
# The Windows zip as its users get it, unpacked into a fresh folder: its README names every DLL,
# its PDBs answer for its binaries, and a client builds through its CMake package with the
# Microsoft toolchain (clang for the Microsoft target, lld-link) and with mingw-w64, and through
# its pkg-config file with mingw-w64; each client runs under Wine beside the package's DLLs.
#   check_zip.sh ZIP WORK_DIR SOURCE_DIR KERNEL32_LIB FILE_VERSION_COMMAS
set -euo pipefail
zip=$1 work=$2 source=$3 kernel32=$4 file_version=$5
rm -rf "$work" && mkdir -p "$work"
cmake -E chdir "$work" cmake -E tar xf "$zip"
package=$(echo "$work"/qzwfpapi-*-win64)
bin=$package/bin

for dll in "$bin"/*.dll; do
  grep -q "^$(basename "$dll") " "$package/README.txt" || { echo "FAILED README.txt does not say where $(basename "$dll") goes"; exit 1; }
done
"$source/tests/package/check_pdb.sh" "$bin" "$source"

quiet() {  # a step's output only when it fails
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; echo "FAILED $*"; exit 1; }
}
client=$source/tests/win32_abi/client.c
flags="-std=c11 -O1 -ffreestanding -Wall -Wextra -Werror -DQZ_FILE_VERSION=$file_version"
run() {  # the client beside the package's DLLs, as a program that ships them
  cp "$1" "$bin/$2.exe"
  echo "== $2"
  "$source/cmake/wine-run.sh" "$bin/$2.exe"
}

quiet cmake -S "$source/tests/package/consumer" -B "$work/msvc" -G Ninja -DCMAKE_PREFIX_PATH="$package" \
  -DCMAKE_TOOLCHAIN_FILE="$source/tests/package/msvc-toolchain.cmake" -DCONSUMER_SOURCE="$client" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-nostdlib -Wl,/nodefaultlib,/entry:clientMain,/subsystem:console" \
  -DCMAKE_C_STANDARD_LIBRARIES="$kernel32"
quiet cmake --build "$work/msvc"
run "$work/msvc/consumer.exe" cmake-msvc-client

gnu_c=$(command -v x86_64-w64-mingw32-gcc-posix)
gnu_link="-nostdlib -Wl,--entry=clientMain -Wl,--subsystem=console"
quiet cmake -S "$source/tests/package/consumer" -B "$work/gnu" -G Ninja -DCMAKE_PREFIX_PATH="$package" \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$gnu_c" -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
  -DCONSUMER_SOURCE="$client" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$gnu_link" \
  -DCMAKE_C_STANDARD_LIBRARIES=-lkernel32
quiet cmake --build "$work/gnu"
run "$work/gnu/consumer.exe" cmake-gnu-client

export PKG_CONFIG_LIBDIR=$package/lib/pkgconfig
# shellcheck disable=SC2086,SC2046
quiet "$gnu_c" $flags $gnu_link -o "$work/pkgconfig-client.exe" "$client" $(pkg-config --cflags --libs qzwfpapi) -lkernel32
run "$work/pkgconfig-client.exe" pkgconfig-gnu-client
