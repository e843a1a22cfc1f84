# Checks a built binary the way the controller sees it, with the binutils of the machine
# the build targets (CMAKE_NM, CMAKE_READELF), so it works for cross builds too.
#   cmake -DCHECK=exports -DNM=<nm> -DFILE=<module> -P check_module.cmake
#     the module defines get_providers, with C linkage, and exports nothing else
#   cmake -DCHECK=machine -DREADELF=<readelf> -DFILE=<binary> -DMACHINE=<text> [-DFLAG=<text>]
#            -P check_module.cmake
#     the ELF header names MACHINE (and FLAG among its flags): built for the target
#   cmake -DCHECK=runpath -DREADELF=<readelf> -DFILE=<binary> -P check_module.cmake
#     no empty entry in its library search path (one that means the current directory)

if(CHECK STREQUAL "exports")
  execute_process(COMMAND ${NM} -D --defined-only ${FILE}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${FILE}: ${errors}")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(symbols)
  foreach(line IN LISTS lines)
    # "<address> <type> <name>": the name as linked, so a C++ name would show mangled.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
      list(APPEND symbols "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
    else()
      list(APPEND symbols "${line}")
    endif()
  endforeach()
  # T: a global function in the text section.
  if(NOT symbols STREQUAL "get_providers (T)")
    list(JOIN symbols "\n  " shown)
    message(FATAL_ERROR "${FILE} must export only the function get_providers; it exports:\n  ${shown}")
  endif()
  message(STATUS "${FILE} exports only get_providers")
elseif(CHECK STREQUAL "machine")
  execute_process(COMMAND ${READELF} -h ${FILE}
                  OUTPUT_VARIABLE header ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${FILE}: ${errors}")
  endif()
  if(NOT header MATCHES "Machine:[ \t]*([^\n]*)")
    message(FATAL_ERROR "no machine in the ELF header of ${FILE}:\n${header}")
  endif()
  set(machine "${CMAKE_MATCH_1}")
  if(NOT machine STREQUAL MACHINE)
    message(FATAL_ERROR "${FILE} is built for \"${machine}\", not for \"${MACHINE}\"")
  endif()
  if(FLAG)
    string(REGEX MATCH "Flags:[^\n]*" flags "${header}")
    string(FIND "${flags}" "${FLAG}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${FILE} lacks \"${FLAG}\" (${flags})")
    endif()
  endif()
  message(STATUS "${FILE}: ${machine} ${FLAG}")
elseif(CHECK STREQUAL "runpath")
  execute_process(COMMAND ${READELF} -d ${FILE}
                  OUTPUT_VARIABLE dynamic ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${FILE}: ${errors}")
  endif()
  # An empty entry (leading, trailing or doubled colon) searches the current directory.
  string(REGEX MATCHALL [=[\((RUNPATH|RPATH)\)[^[]*\[[^]]*\]]=] paths "${dynamic}")
  foreach(entry IN LISTS paths)
    string(REGEX REPLACE [=[^[^[]*\[(.*)\]$]=] "\\1" list "${entry}")
    if(list STREQUAL "" OR list MATCHES "^:" OR list MATCHES ":$" OR list MATCHES "::")
      message(FATAL_ERROR "${FILE} has an empty library search path entry: ${entry}")
    endif()
  endforeach()
  message(STATUS "${FILE}: ${paths}")
else()
  message(FATAL_ERROR "CHECK must be exports, machine or runpath, not \"${CHECK}\"")
endif()
