# Makes tonejolt.1 with help2man: the options from EXE --help, the version
# from EXE --version, the other sections from tonejolt.h2m and the exit
# statuses from exit_status.txt. cmake -DHELP2MAN= -DEXE= -DDOCS= -DOUTPUT= -P
file(READ ${DOCS}/tonejolt.h2m include)
string(APPEND include "\n[EXIT STATUS]\n")
include(${DOCS}/exit_status.cmake)
exit_status_format(${DOCS}/exit_status.txt table roff ".TP\n.B @status@\n@text@\n" "@text@\n"
                   ".PP\n@text@\n" "@text@\n")
string(APPEND include "${table}")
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
