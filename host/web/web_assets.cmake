# uPlot, the device page's chart library, beside the console's own files: copied into
# the build's web root (bin/../web/static) and installed with it. It comes from
# host/web/node_modules (npm ci, run by scripts/install-deps.sh); nothing is fetched here.
set(QRX_WEB_ROOT ${CMAKE_BINARY_DIR}/web CACHE INTERNAL "the web console's root in the build")
set(_uplot ${CMAKE_CURRENT_LIST_DIR}/node_modules/uplot)
if(EXISTS ${_uplot}/dist/uPlot.iife.min.js)
  set(_uplot_outputs)
  foreach(pair "dist/uPlot.iife.min.js=uPlot.iife.min.js" "dist/uPlot.min.css=uPlot.min.css"
               "LICENSE=uPlot.LICENSE")
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 from)
    list(GET pair 1 to)
    list(APPEND _uplot_outputs ${QRX_WEB_ROOT}/static/${to})
    add_custom_command(OUTPUT ${QRX_WEB_ROOT}/static/${to}
      COMMAND ${CMAKE_COMMAND} -E copy ${_uplot}/${from} ${QRX_WEB_ROOT}/static/${to}
      DEPENDS ${_uplot}/${from})
    install(FILES ${_uplot}/${from} DESTINATION share/qrx-tq8031/web/static RENAME ${to})
  endforeach()
  add_custom_target(qrx_web_uplot ALL DEPENDS ${_uplot_outputs})
else()
  message(WARNING "host/web/node_modules has no uplot: run scripts/install-deps.sh test "
                  "(npm ci); the device page's trends stay empty until then")
endif()
