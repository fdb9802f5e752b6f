/* One line of the trace, as both sides write it: the host for the calls it
 * serves, the plug-in's library for the calls it answers itself and sends
 * to the host in a WIRE_TRACE message. One shape, so that the two kinds of
 * line read alike in the file. */
#ifndef PROTOCOL_TRACE_LINE_H
#define PROTOCOL_TRACE_LINE_H

#include <string>

#include <nlohmann/json.hpp>

#include "protocol/wire.h"

/* {"call":name,"args":args}: ordered, so that every line reads call, args,
 * then any result. */
nlohmann::ordered_json trace_line_call(const char *name, const nlohmann::json &args);
/* The same with "result" (which may be null), for a call whose answer the
 * plug-in relies on. */
nlohmann::ordered_json trace_line_result(const char *name, const nlohmann::json &args,
                                         const nlohmann::json &result);

/* A line as the file holds it, without the newline: bytes that are not
 * UTF-8 replaced, so that a plug-in's odd text still leaves a line. */
std::string trace_line_text(const nlohmann::ordered_json &line);

/* The WIRE_TRACE message that carries a call line. Can't fail. */
void trace_line_encode(const nlohmann::ordered_json &line, WireMessage *message);
/* Reads one back; FALSE with the reason when it is not a call line. */
gboolean trace_line_decode(const WireMessage *message, nlohmann::ordered_json *line,
                           std::string *error);

#endif
