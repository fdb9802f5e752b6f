# Makes the header that gives --help the exit statuses, from
# exit_status.txt: the same table the man page shows, as plain text after
# the options. cmake -DDOCS=docs -DOUTPUT=header.h -P
include(${DOCS}/exit_status.cmake)
set(line "\"\n    \"")
exit_status_format(${DOCS}/exit_status.txt text c "${line}  @status@@gap@@text@\\n"
                   "${line}                 @text@\\n" "${line}@text@\\n" "${line}@text@\\n")
# GLib ends the help with a newline of its own.
string(REGEX REPLACE "\\\\n$" "" text "${text}")
file(WRITE ${OUTPUT} "/* Made from docs/exit_status.txt by docs/exit_status_help.cmake: the
 * exit statuses as --help shows them, after the options. */
static const char exit_status_help[] =
    \"Exit status:\\n${text}\";
")
