# VERSIONINFO resources for the programs and DLLs of the Windows build: file and product
# version from the project's version (major.minor.patch.tweak, missing parts 0), the product's
# and its maker's names, the copyright line and the name the file is built under.
set(QZ_COMPANY_NAME "Vestrix, Inc.")
set(QZ_PRODUCT_NAME "Vestrix KPL")
set(QZ_LEGAL_COPYRIGHT "Copyright (C) Vestrix, Inc. All rights reserved.")

set(QZ_VERSION_PARTS)
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND QZ_VERSION_PARTS 0)
  else()
    list(APPEND QZ_VERSION_PARTS ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN QZ_VERSION_PARTS "," QZ_VERSION_COMMAS)
list(JOIN QZ_VERSION_PARTS "." QZ_VERSION_DOTS)

function(qz_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QZ_FILETYPE VFT_APP)
  else()
    set(QZ_FILETYPE VFT_DLL)
  endif()
  set(QZ_INTERNAL_NAME ${target})
  set(QZ_ORIGINAL_FILENAME $<TARGET_FILE_NAME:${target}>)
  set(QZ_FILE_DESCRIPTION "${description}")
  # configure_file fills the version and names, file(GENERATE) the file name of the target.
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc}.in @ONLY)
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
  target_sources(${target} PRIVATE ${rc})
endfunction()
