# The MQTT uplink: libmosquitto client, payloads, outbox cursor and audit trail.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET GLOBAL libmosquitto)
add_library(qrx_uplink STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mqtt_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uplink_payload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uplink_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refusal_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uplink.cpp)
target_include_directories(qrx_uplink PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qrx_uplink
  PUBLIC qrx_hostio qrx_regmap PkgConfig::JSONCPP Threads::Threads
  PRIVATE PkgConfig::MOSQUITTO SQLite::SQLite3)
