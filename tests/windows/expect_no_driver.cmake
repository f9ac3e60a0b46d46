# kx40.exe ARGS under Wine without the converter's driver: exit 1, the reason
# and what to install on its error stream.
execute_process(COMMAND ${WINE} ${PROGRAM} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "kx40 ${ARGS}: exit ${rc}, not 1\n${out}${err}")
endif()
if(NOT err MATCHES "driver is not installed" OR NOT err MATCHES "Windows Update")
  message(FATAL_ERROR "kx40 ${ARGS}: no word of the missing driver\n${err}")
endif()
message(STATUS "kx40 ${ARGS}: ${err}")
