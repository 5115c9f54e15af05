# The floor client of the download benchmarks, on every build: the Windows builds run it under
# Wine beside korval.exe, so it is built with them, outside the native-only benchmarks.
add_executable(floor_get ${CMAKE_CURRENT_LIST_DIR}/floor_get.cpp)
korval_warnings(floor_get)
korval_static_runtime(floor_get)
if(WIN32)
  target_link_libraries(floor_get PRIVATE ws2_32)
endif()

# The floor of an HTTPS download, beside it: OpenSSL natively, Schannel through SSPI on Windows.
add_executable(floor_get_tls ${CMAKE_CURRENT_LIST_DIR}/floor_get_tls.cpp)
korval_warnings(floor_get_tls)
korval_static_runtime(floor_get_tls)
if(WIN32)
  target_link_libraries(floor_get_tls PRIVATE ws2_32 secur32)
else()
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS SSL)
  target_link_libraries(floor_get_tls PRIVATE OpenSSL::SSL)
endif()
