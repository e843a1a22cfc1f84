# The host's serial port, history store, record formatting and its log (whose escaping
# of outside text the uplink uses too).
add_library(qrx_hostio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/echo_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
target_include_directories(qrx_hostio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qrx_hostio
  PUBLIC qrx_framework_headers
  PRIVATE SQLite::SQLite3 PkgConfig::JSONCPP)
