# make package-windows: qzwfpapi-<version>-win64.zip with the DLL, both import libraries, the
# header, the export list, the tool, the two outside modules, the PDB of each program and DLL,
# the CMake package and the pkg-config file (cmake/Packaging.cmake), a text saying what each is
# and where it goes, and the terms of the code linked into them. Every build makes it, so that
# the tests consume the zip as users get it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A build folder configured before the toolchain file named clang keeps its compiler.
  message(FATAL_ERROR "The Windows build is made with clang and lld (cmake/mingw-w64.cmake), but "
    "${CMAKE_BINARY_DIR} was configured with ${CMAKE_CXX_COMPILER}: remove "
    "${CMAKE_BINARY_DIR}/CMakeCache.txt and ${CMAKE_BINARY_DIR}/CMakeFiles, then configure again.")
endif()
set(QZ_PACKAGE_NAME qzwfpapi-${PROJECT_VERSION}-win64)
set(QZ_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/${QZ_PACKAGE_NAME}.zip)
set(QZ_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package/${QZ_PACKAGE_NAME})
set(stage ${QZ_PACKAGE_STAGE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-package.txt.in ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE WIN32)

set(QZ_PACKAGE_BINARIES qzwfpapi qzHash QzDbg64 qzcfw)
set(QZ_PACKAGE_LICENSES
  libgcrypt=/usr/share/doc/libgcrypt-mingw-w64-dev/copyright
  libgpg-error=/usr/share/doc/libgpg-error-mingw-w64-dev/copyright
  gcc-runtime=/usr/share/doc/gcc-mingw-w64-base/copyright
  mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright)

# Each shipped binary gets a PDB beside it (lld writes it from clang's CodeView information) and
# names only its file name, as Visual Studio does for released files: a debugger looks for it
# beside the binary and on its symbol path, and no build folder shows in the binary. The zip's
# copies lose the DWARF sections the GCC-built archives bring (libstdc++, libgcrypt); stripping
# keeps the debug directory that names the PDB.
set(commands)
foreach(target ${QZ_PACKAGE_BINARIES})
  target_link_options(${target} PRIVATE -Wl,--pdb= -Xlinker -Xlink=-pdbaltpath:%_PDB%)
  set(pdb $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb)
  list(APPEND commands
    COMMAND ${CMAKE_STRIP} --strip-all -o ${stage}/bin/$<TARGET_FILE_NAME:${target}> $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy ${pdb} ${stage}/bin)
endforeach()
set(licenses)
foreach(entry ${QZ_PACKAGE_LICENSES})
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 name)
  list(GET entry 1 file)
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${file} ${stage}/licenses/${name}.txt)
  list(APPEND licenses ${file})
endforeach()

add_custom_command(OUTPUT ${QZ_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${QZ_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/bin ${stage}/include ${stage}/lib ${stage}/licenses
  ${commands}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:qzwfpapi> ${QZ_MSVC_IMPORT_LIB}
          ${PROJECT_SOURCE_DIR}/src/entry/qzwfpapi.def ${stage}/lib
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${QZ_PACKAGE_LIBDIR} ${stage}/lib
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/qzwfpapi.h ${stage}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/package/README.txt ${stage}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${QZ_PACKAGE_ZIP} --format=zip ${QZ_PACKAGE_NAME}
  DEPENDS ${QZ_PACKAGE_BINARIES} qzwfpapi_msvc_lib ${QZ_MSVC_IMPORT_LIB} ${licenses}
          ${PROJECT_SOURCE_DIR}/include/qzwfpapi.h ${PROJECT_SOURCE_DIR}/src/entry/qzwfpapi.def
          ${CMAKE_BINARY_DIR}/package/README.txt
          ${QZ_PACKAGE_LIBDIR}/cmake/qzwfpapi/qzwfpapiConfig.cmake ${QZ_PACKAGE_LIBDIR}/pkgconfig/qzwfpapi.pc
  VERBATIM)
add_custom_target(package-windows ALL DEPENDS ${QZ_PACKAGE_ZIP})
