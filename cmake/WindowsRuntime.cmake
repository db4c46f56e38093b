# The run-time DLLs of the mingw-w64 build go beside the programs: the compiler's C++ run time
# and thread library, and libgcrypt with libgpg-error.
set(QZ_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "run-time DLL ${dll} not found by ${CMAKE_CXX_COMPILER}")
  endif()
  list(APPEND QZ_RUNTIME_DLLS ${path})
endforeach()
foreach(dll libgcrypt-20.dll libgpg-error-0.dll)
  find_file(QZ_DLL_${dll} ${dll} PATHS /usr/x86_64-w64-mingw32/bin NO_DEFAULT_PATH REQUIRED)
  list(APPEND QZ_RUNTIME_DLLS ${QZ_DLL_${dll}})
endforeach()

set(QZ_RUNTIME_STAMPS)
foreach(path ${QZ_RUNTIME_DLLS})
  get_filename_component(name ${path} NAME)
  add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}
                     DEPENDS ${path})
  list(APPEND QZ_RUNTIME_STAMPS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
endforeach()
add_custom_target(qz_runtime_dlls ALL DEPENDS ${QZ_RUNTIME_STAMPS})
