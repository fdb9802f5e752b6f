/* The serving loop over a plug-in's channel, shared inside host/call/ by
 * the process that runs a plug-in and a plug-in in this process (tests):
 * every message is read, checked and served until the plug-in returns. */
#ifndef TONEJOLT_HOST_CALL_CHANNEL_H
#define TONEJOLT_HOST_CALL_CHANNEL_H

#include <string>

#include <nlohmann/json.hpp>

#include "host/call/call.h"

/* What a query or a call came to, as the messages said it. */
typedef struct {
  gint32 status; /* from the return; STATUS_CALLING_ERROR when it holds none */
  nlohmann::ordered_json registration; /* null until the plug-in registers */
} Served;

/* How the serving of a channel ended. */
typedef enum {
  CHANNEL_RETURNED, /* the plug-in sent its return */
  CHANNEL_CLOSED,   /* the channel ended before a return */
  CHANNEL_FAILED    /* the plug-in broke the protocol or ran out of time */
} ChannelEnd;

/* Serves fd until the plug-in returns, the channel ends, the protocol
 * breaks or timeout seconds (0: none) run out; pump, if not NULL, is
 * called often while it waits. For CHANNEL_FAILED fault says what the
 * plug-in did ("broke the protocol (...)", "did not answer within ..."). */
ChannelEnd channel_serve(int fd, gint timeout, Served *served, std::string *fault,
                         void (*pump)(void *), void *pump_data);

#endif
