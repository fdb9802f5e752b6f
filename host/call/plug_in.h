/* The plug-in as the host sees it: an executable that registers its
 * procedure when queried and runs one call of it when asked, with the
 * drawable, the store, the trace and the displays of the host. */
#ifndef TONEJOLT_HOST_PLUG_IN_H
#define TONEJOLT_HOST_PLUG_IN_H

#include <string>

#include <nlohmann/json.hpp>

#include "host/image/image.h"
#include "host/call/call.h"

/* The plug-in executable into file: path when given, else the first
 * tonejolt-plug-in beside the host's own, in the installed libexec folder
 * relative to it, or in the one the host was built for. FALSE when there is
 * none, or path cannot be run, with a line naming where it looked (and the
 * one beside, or path, in file). */
gboolean plug_in_path(const char *path, const char *argv0, std::string *file, std::string *error);

/* Queries the plug-in; answers its registration ({"name", "blurb", ...,
 * "image_types", "params": [...], "return_vals": [...]}), or FALSE with a
 * one-line message in error. A plug-in that has not registered within
 * timeout seconds (0: a minute) is killed. */
gboolean plug_in_query(const std::string &path, nlohmann::ordered_json *registration,
                       std::string *error, gint timeout = 0);

/* The registration as plug_in_query answers it, kept between runs in the
 * user's cache and asked again only when the plug-in's file changes. */
gboolean plug_in_registration(const std::string &path, nlohmann::ordered_json *registration,
                              std::string *error, gint timeout = 0);

/* Whether the registered procedure takes the seven parameters a call
 * passes (run mode, image, drawable, four integers); if not, why. */
gboolean plug_in_takes_call(const nlohmann::ordered_json &registration, std::string *error);

/* One call of the procedure: run mode and values as parameters 0 and 3 to
 * 6, the host's drawable as 1 and 2. */
typedef struct {
  const char *name; /* the procedure */
  gint32 mode;
  gint32 values[4];
  gint timeout; /* seconds, 0 for none */
} PlugInCall;

typedef struct {
  gboolean answered; /* the plug-in returned a status */
  gint32 status;     /* when answered */
  std::string fault; /* when not: "crashed (SIGSEGV)", "broke the protocol (...)", ... */
} PlugInOutcome;

/* Runs the call on the host's drawable (host_drawable_set), serving every
 * interface call the plug-in makes. The store is written only when the call
 * answers. Answers FALSE when it did not; outcome says which. */
gboolean plug_in_run(const std::string &path, const PlugInCall *call, PlugInOutcome *outcome);

/* Starts the plug-in of the next plug_in_run now, before the input is read,
 * giving it the drawable's memories made empty: that run takes it when its
 * drawable is in those memories, and ends it and starts its own when not.
 * Nothing is said when it cannot start: the run starts its own and says
 * why that failed. Can't fail. */
void plug_in_start_early(const std::string &path);

/* Ends a plug-in started early that no run took, and lets go of the
 * memories made for it. Can't fail. */
void plug_in_early_end(void);

/* Waits for the end of the last plug-in that answered, which plug_in_run
 * leaves to a thread of its own (killed when it has not ended in a while,
 * as an answered one is). Before the process ends. Can't fail. */
void plug_in_ended(void);

/* Has the next plug_in_run ask wanted(data) once its plug-in has answered,
 * before the store is kept: FALSE makes the call one that did not answer
 * (the drawable's rows failed to come). For that one run only. */
void plug_in_answer_wanted(gboolean (*wanted)(void *data), void *data);

/* Ends the plug-in of the call running now (or of the next one to start,
 * where none runs yet) at once, as if it had crashed: for another thread
 * that learns the call's result will not be wanted. Cleared as that call
 * ends. Can't fail. */
void plug_in_stop(void);

/* The name of a status value, "STATUS_SUCCESS" and so on. */
const char *status_name(gint32 status);

/* Serves a plug-in whose code runs in this process, on fd, until it returns
 * or closes the channel (tests). */
gboolean plug_in_serve(int fd, PlugInOutcome *outcome);

#endif
