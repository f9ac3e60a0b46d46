cmake_minimum_required(VERSION 3.25)
# Checks that a converter library exports every FT_ function of our D2XX API,
# as defined text symbols, and nothing else.
#   cmake -DNM=<nm> -DLIBRARY=<path> -P check_exports.cmake
set(expected
  FT_CreateDeviceInfoList FT_GetDeviceInfoList
  FT_W32_CreateFile FT_W32_CloseHandle FT_W32_ReadFile FT_W32_WriteFile
  FT_W32_GetCommState FT_W32_SetCommState FT_W32_GetCommTimeouts FT_W32_SetCommTimeouts
  FT_W32_SetupComm FT_W32_SetCommMask FT_W32_PurgeComm FT_W32_EscapeCommFunction
  FT_W32_ClearCommError FT_W32_GetLastError
  FT_SetBitMode FT_Purge FT_ReadEE)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(exported)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    set(kind "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(kind STREQUAL "T")
      list(APPEND exported "${name}")
    elseif(NOT kind STREQUAL "A")
      list(APPEND others "${name} (${kind})")
    endif()
  endif()
endforeach()

set(missing)
foreach(fn IN LISTS expected)
  if(NOT fn IN_LIST exported)
    list(APPEND missing "${fn}")
  endif()
endforeach()
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
list(APPEND extra ${others})

list(LENGTH expected n)
if(missing)
  message(FATAL_ERROR "${LIBRARY} does not export: ${missing}")
endif()
if(extra)
  message(FATAL_ERROR "${LIBRARY} exports more than the ${n} FT_ functions: ${extra}")
endif()
message(STATUS "${LIBRARY}: all ${n} FT_ functions exported, nothing else")
