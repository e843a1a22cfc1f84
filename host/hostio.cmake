# The host's serial port, history store and record formatting.
add_library(qrx_hostio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/echo_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_format.cpp)
target_include_directories(qrx_hostio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qrx_hostio
  PUBLIC qrx_framework_headers
  PRIVATE SQLite::SQLite3 PkgConfig::JSONCPP)
