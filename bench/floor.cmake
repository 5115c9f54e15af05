# The floor client of the download benchmarks, on every build: the Windows builds run it under
# Wine beside korval.exe, so it is built with them, outside the native-only benchmarks.
add_executable(floor_get ${CMAKE_CURRENT_LIST_DIR}/floor_get.cpp)
korval_warnings(floor_get)
korval_static_runtime(floor_get)
if(WIN32)
  target_link_libraries(floor_get PRIVATE ws2_32)
endif()
