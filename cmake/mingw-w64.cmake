# Cross build for 64-bit Windows: clang and lld for the mingw-w64 target, on Debian's mingw-w64
# headers, C run time and GCC run times (posix thread model: the win32 variant of gcc 12 has no
# std::mutex or std::thread). clang writes CodeView debug information, from which lld makes the
# PDB files Visual Studio and WinDbg read. Programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QZ_MINGW_TRIPLET x86_64-w64-mingw32)

# The GCC run times (libstdc++ and its headers, libgcc) of the posix variant.
file(GLOB QZ_MINGW_GCC_DIR /usr/lib/gcc/${QZ_MINGW_TRIPLET}/*-posix)
if(NOT IS_DIRECTORY "${QZ_MINGW_GCC_DIR}")
  message(FATAL_ERROR "no posix variant of mingw-w64's gcc in /usr/lib/gcc/${QZ_MINGW_TRIPLET}: run make test-windows")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QZ_MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${QZ_MINGW_TRIPLET})
set(CMAKE_RC_COMPILER ${QZ_MINGW_TRIPLET}-windres)
# Emulated thread-local storage, as the GCC-built libstdc++ has it: the inline code of
# std::call_once (std::future and std::promise use it) reaches libstdc++'s thread-local state.
# Debug information: functions and lines. clang 14's CodeView description of a thread-local
# variable names a symbol that emulated storage does not define, so full -g does not link.
set(QZ_MINGW_FLAGS "-gcodeview -gline-tables-only -femulated-tls")
set(CMAKE_C_FLAGS_INIT "${QZ_MINGW_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QZ_MINGW_FLAGS} -nostdinc++ -isystem ${QZ_MINGW_GCC_DIR}/include/c++ -isystem ${QZ_MINGW_GCC_DIR}/include/c++/${QZ_MINGW_TRIPLET} -isystem ${QZ_MINGW_GCC_DIR}/include/c++/backward")
# CMake repeats the compile flags on the link line, where clang calls them unused.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread -L${QZ_MINGW_GCC_DIR} -Wno-unused-command-line-argument")
endforeach()
# lld for the mingw target knows --whole-archive but not --push-state.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-rules.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/${QZ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QZ_MINGW_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
