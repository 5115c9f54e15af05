# Writes the import library of the 32-bit KORVAL.DLL for hosts that link against it. The DLL
# exports undecorated names, while a C compiler calls a __stdcall function by its decorated name
# (name@bytes); the linker's own import library knows only the undecorated names. This one maps
# each decorated name, as the library's objects define it, to the undecorated export.
# usage: cmake -DNM=... -DDLLTOOL=... -DDEF=korval.def -DOBJECTS="a.obj|b.obj" -DOUT=KORVAL.lib
#              -DWORK=folder -P stdcall_implib.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only ${objects} OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "stdcall_implib: ${NM} failed")
endif()
file(STRINGS ${DEF} def_lines)
set(exports "")
set(library "")
set(in_exports FALSE)
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^LIBRARY[ \t]+(.+)$")
    set(library "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    if(symbols MATCHES " T _${line}@([0-9]+)\n")
      string(APPEND exports "    ${line}@${CMAKE_MATCH_1}\n")
    else()
      message(FATAL_ERROR "stdcall_implib: no __stdcall definition of ${line} in the objects")
    endif()
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/decorated.def "LIBRARY ${library}\nEXPORTS\n${exports}")
execute_process(COMMAND ${DLLTOOL} --kill-at -d ${WORK}/decorated.def -D ${library} -l ${OUT}
                RESULT_VARIABLE dlltool_result)
if(NOT dlltool_result EQUAL 0)
  message(FATAL_ERROR "stdcall_implib: ${DLLTOOL} failed")
endif()
