# Included by tests/CMakeLists.txt for test_os_conformance (${dir}, ${name}). On Windows a DLL with a VERSIONINFO
# resource made by windres is the versioned test file, read by both backends.
if(WIN32)
  add_library(qzconf_version SHARED ${dir}/data/version.rc ${dir}/data/version_stub.cpp)
  target_include_directories(qzconf_version PRIVATE ${dir}/data)
  set_target_properties(qzconf_version PROPERTIES PREFIX "")
  add_dependencies(test_${name} qzconf_version)
endif()
target_include_directories(test_${name} PRIVATE ${dir}/data)
