# make package-windows: qzwfpapi-<version>-win64.zip with the DLL, both import libraries, the
# header, the export list, the tool, the two outside modules, a text saying what each is and the
# terms of the code linked into them. The programs and DLLs go in without their symbol tables.
set(QZ_PACKAGE_NAME qzwfpapi-${PROJECT_VERSION}-win64)
set(QZ_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/${QZ_PACKAGE_NAME}.zip)
set(stage ${CMAKE_BINARY_DIR}/package/${QZ_PACKAGE_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-package.txt.in ${CMAKE_BINARY_DIR}/package/README.txt @ONLY NEWLINE_STYLE WIN32)

set(QZ_PACKAGE_LICENSES
  libgcrypt=/usr/share/doc/libgcrypt-mingw-w64-dev/copyright
  libgpg-error=/usr/share/doc/libgpg-error-mingw-w64-dev/copyright
  gcc-runtime=/usr/share/doc/gcc-mingw-w64-base/copyright
  mingw-w64=/usr/share/doc/mingw-w64-x86-64-dev/copyright)

set(commands)
foreach(target qzwfpapi qzHash QzDbg64 qzcfw)
  list(APPEND commands COMMAND ${CMAKE_STRIP} --strip-all -o ${stage}/bin/$<TARGET_FILE_NAME:${target}> $<TARGET_FILE:${target}>)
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
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/qzwfpapi.h ${stage}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/package/README.txt ${stage}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/package
          ${CMAKE_COMMAND} -E tar cf ${QZ_PACKAGE_ZIP} --format=zip ${QZ_PACKAGE_NAME}
  DEPENDS qzwfpapi qzHash QzDbg64 qzcfw qzwfpapi_msvc_lib ${QZ_MSVC_IMPORT_LIB} ${licenses}
          ${PROJECT_SOURCE_DIR}/include/qzwfpapi.h ${PROJECT_SOURCE_DIR}/src/entry/qzwfpapi.def
          ${CMAKE_BINARY_DIR}/package/README.txt
  VERBATIM)
add_custom_target(package-windows DEPENDS ${QZ_PACKAGE_ZIP})
