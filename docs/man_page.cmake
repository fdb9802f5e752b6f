# Makes tonejolt.1 with help2man: the options from EXE --help, the version
# from EXE --version, the other sections from tonejolt.h2m and the exit
# statuses from exit_status.txt. cmake -DHELP2MAN= -DEXE= -DDOCS= -DOUTPUT= -P
file(READ ${DOCS}/tonejolt.h2m include)
string(APPEND include "\n[EXIT STATUS]\n")
file(STRINGS ${DOCS}/exit_status.txt lines)
set(in_paragraph FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  # The text is plain: roff's escape and the dashes of options made safe.
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "--" "\\-\\-" line "${line}")
  if(line MATCHES "^\t(.*)$")
    string(APPEND include "${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^([^\t]+)\t(.*)$")
    string(APPEND include ".TP\n.B ${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}\n")
  elseif(in_paragraph)
    string(APPEND include "${line}\n")
  else()
    string(APPEND include ".PP\n${line}\n")
  endif()
  if(line MATCHES "\t")
    set(in_paragraph FALSE)
  else()
    set(in_paragraph TRUE)
  endif()
endforeach()
file(WRITE ${OUTPUT}.h2m "${include}")
# help2man reads a synopsis from "Usage: tonejolt ..." on one line, where
# glib writes two; the exit statuses --help ends with are the section made
# above, from the same file; the C locale makes the same page whatever the
# builder's language.
set(wrapper ${OUTPUT}.help)
file(WRITE ${wrapper} "#!/bin/sh\nLC_ALL=C '${EXE}' "
     [=["$@" | sed -e '/^Usage:$/{N;s/\n */ /;}' -e 's/\[OPTION?\]/[OPTION].../']=]
     [=[ -e '/^Exit status:$/,$d']=] "\n")
file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${HELP2MAN} --no-info --include=${OUTPUT}.h2m --output=${OUTPUT} ${wrapper}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${EXE}")
endif()
