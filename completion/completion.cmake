# Makes the bash completion from its template: --format's names are what
# NAMES (the build's format_names) prints. cmake -DNAMES= -DIN= -DOUT= -P
execute_process(COMMAND ${NAMES} OUTPUT_VARIABLE FORMATS RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed OR FORMATS STREQUAL "")
  message(FATAL_ERROR "${NAMES} printed no format names")
endif()
configure_file(${IN} ${OUT} @ONLY)
