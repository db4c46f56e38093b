# A Visual Studio project's toolchain, as far as Linux has one: clang for x86_64-pc-windows-msvc,
# which CMake links through lld-link. There is no Windows SDK or C run time here, so the compiler
# checks build a static library, and programs bring their own entry point and kernel32 import
# library and link with -nostdlib and /nodefaultlib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
