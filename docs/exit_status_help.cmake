# Makes the header that gives --help the exit statuses, from
# exit_status.txt: the same table the man page shows, as plain text after
# the options. cmake -DINPUT=exit_status.txt -DOUTPUT=header.h -P
file(STRINGS ${INPUT} lines)
set(text "Exit status:\\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REPLACE "\\" "\\\\" line "${line}")
  string(REPLACE "\"" "\\\"" line "${line}")
  if(line MATCHES "^\t(.*)$")
    string(REPEAT " " 17 indent)
    string(APPEND text "\"\n    \"${indent}${CMAKE_MATCH_1}\\n")
  elseif(line MATCHES "^([^\t]+)\t(.*)$")
    # The status in a column of its own, the widest ("129, 130, 143") and two.
    string(LENGTH "${CMAKE_MATCH_1}" width)
    math(EXPR pad "15 - ${width}")
    string(REPEAT " " ${pad} gap)
    string(APPEND text "\"\n    \"  ${CMAKE_MATCH_1}${gap}${CMAKE_MATCH_2}\\n")
  else()
    string(APPEND text "\"\n    \"${line}\\n")
  endif()
endforeach()
# GLib ends the help with a newline of its own.
string(REGEX REPLACE "\\\\n$" "" text "${text}")
file(WRITE ${OUTPUT} "/* Made from docs/exit_status.txt by docs/exit_status_help.cmake: the
 * exit statuses as --help shows them, after the options. */
static const char exit_status_help[] =
    \"${text}\";
")
