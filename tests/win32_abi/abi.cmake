# Included by tests/windows.cmake: the library as clients of both Windows ABIs see it.
set(abi ${CMAKE_CURRENT_LIST_DIR})
set(out ${CMAKE_CURRENT_BINARY_DIR}/win32_abi)
find_program(QZ_CLANG NAMES clang clang-14 REQUIRED)
find_program(QZ_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(QZ_MSVC_TARGET --target=x86_64-pc-windows-msvc)

# The public header alone, as C99, C11 and C++17, for the GNU and the Microsoft target, warnings
# as errors. C99 has no anonymous unions, which the records use as the Windows SDK does (both
# compilers take them in C99 too), so -Wpedantic holds from C11 on.
find_program(QZ_MINGW_GCC NAMES ${QZ_MINGW_TRIPLET}-gcc-posix REQUIRED)
set(QZ_HEADER_COMPILER_gnu ${QZ_MINGW_GCC})
set(QZ_HEADER_COMPILER_msvc ${QZ_CLANG} ${QZ_MSVC_TARGET})
set(QZ_HEADER_FLAGS_c99 -x c -std=c99)
set(QZ_HEADER_FLAGS_c11 -x c -std=c11 -Wpedantic)
set(QZ_HEADER_FLAGS_cxx17 -x c++ -std=c++17 -Wpedantic)
foreach(target gnu msvc)
  foreach(lang c99 c11 cxx17)
    add_test(NAME public_header_${target}_${lang}
      COMMAND ${QZ_HEADER_COMPILER_${target}} ${QZ_HEADER_FLAGS_${lang}} -Wall -Wextra -Werror -fsyntax-only
              -I${PROJECT_SOURCE_DIR}/include ${abi}/header.c)
  endforeach()
endforeach()

# The Microsoft-ABI client, linked against qzwfpapi.lib and run under Wine beside the DLL.
set(client ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/qzwfpapi_msvc_client.exe)
add_custom_command(OUTPUT ${out}/kernel32.lib
  COMMAND ${QZ_LLVM_DLLTOOL} -m i386:x86-64 -d ${abi}/kernel32.def -l ${out}/kernel32.lib
  DEPENDS ${abi}/kernel32.def VERBATIM)
add_custom_command(OUTPUT ${out}/client.obj
  COMMAND ${QZ_CLANG} ${QZ_MSVC_TARGET} -std=c11 -O1 -ffreestanding -Wall -Wextra -Werror
          -I${PROJECT_SOURCE_DIR}/include -DQZ_FILE_VERSION=${QZ_VERSION_COMMAS} -c ${abi}/client.c -o ${out}/client.obj
  DEPENDS ${abi}/client.c ${PROJECT_SOURCE_DIR}/include/qzwfpapi.h VERBATIM)
add_custom_command(OUTPUT ${client}
  COMMAND ${QZ_LLD_LINK} /nologo /subsystem:console /entry:clientMain /nodefaultlib /out:${client}
          ${out}/client.obj ${QZ_MSVC_IMPORT_LIB} ${out}/kernel32.lib
  DEPENDS ${out}/client.obj ${out}/kernel32.lib ${QZ_MSVC_IMPORT_LIB} VERBATIM)
add_custom_target(qzwfpapi_msvc_client ALL DEPENDS ${client})
add_dependencies(qzwfpapi_msvc_client qzwfpapi_msvc_lib)
add_test(NAME msvc_client COMMAND ${QZ_WINE_RUN} ${client})
# It needs the DLL and qzHash.dll beside it; test_win32_dll writes QzPfw.ini there.
set_tests_properties(msvc_client PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK qzpfw_ini
  FAIL_REGULAR_EXPRESSION "FAILED|unimplemented function|Unhandled exception")
