# What a project that uses the library finds: the CMake package (find_package(qzwfpapi CONFIG),
# target qzwfpapi::qzwfpapi) and the pkg-config file, for `cmake --install` on Linux and for the
# Windows zip. Both take every path from where they lie, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZ_SONAME libqzwfpapi.so.${PROJECT_VERSION_MAJOR})
if(WIN32)
  set(QZ_LIBRARY_FILE ${CMAKE_INSTALL_BINDIR}/qzwfpapi.dll)
else()
  set(QZ_LIBRARY_FILE ${CMAKE_INSTALL_LIBDIR}/libqzwfpapi.so.${PROJECT_VERSION})
endif()

# <libdir>/cmake/qzwfpapi/ and <libdir>/pkgconfig/ of the package, made in the build tree.
set(QZ_PACKAGE_LIBDIR ${CMAKE_BINARY_DIR}/package-files)
file(RELATIVE_PATH QZ_CONFIG_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/cmake/qzwfpapi /prefix)
file(RELATIVE_PATH QZ_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QZ_CONFIG_TO_PREFIX ${QZ_CONFIG_TO_PREFIX})
string(REGEX REPLACE "/$" "" QZ_PC_TO_PREFIX ${QZ_PC_TO_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzwfpapiConfig.cmake.in
               ${QZ_PACKAGE_LIBDIR}/cmake/qzwfpapi/qzwfpapiConfig.cmake @ONLY)
write_basic_package_version_file(${QZ_PACKAGE_LIBDIR}/cmake/qzwfpapi/qzwfpapiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzwfpapi.pc.in ${QZ_PACKAGE_LIBDIR}/pkgconfig/qzwfpapi.pc @ONLY)

if(WIN32)
  return()  # cmake/WindowsPackage.cmake puts these files into the zip
endif()

# cmake --install: the shared library with its SONAME, the header, the tool and the package files.
set_target_properties(qzwfpapi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS qzwfpapi LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS qzcfw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qzwfpapi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${QZ_PACKAGE_LIBDIR}/ DESTINATION ${CMAKE_INSTALL_LIBDIR})
