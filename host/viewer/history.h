/* The viewer's document: the pixels shown, and the steps that Edit → Undo
 * and Redo walk. Each step keeps a whole copy of the pixels it replaced, so
 * an undo brings back exactly the bytes there were. */
#ifndef TONEJOLT_HOST_VIEWER_HISTORY_H
#define TONEJOLT_HOST_VIEWER_HISTORY_H

#include <string>

#include "host/image/image.h"

/* Makes image (taken over; its metadata is not kept) the document, with no
 * steps to undo or redo. NULL for no document. */
void history_reset(HostImage *image);

/* The document's pixels; NULL when there is none. */
const HostImage *history_current(void);

/* Takes a copy of result as the document. With undoable the pixels it
 * replaces become the step named label on the undo list; without, the
 * change cannot be undone and both lists are emptied. The redo list is
 * emptied either way. FALSE, with a message and nothing changed, when the
 * copy does not fit in memory. */
gboolean history_apply(const HostImage *result, const char *label, gboolean undoable,
                       std::string *error);

/* One step back or forward; FALSE when there is none. */
gboolean history_undo(void);
gboolean history_redo(void);

/* The names of the steps an undo or a redo would take; NULL for none. */
const char *history_undo_label(void);
const char *history_redo_label(void);

/* A number for the pixels now shown: a new one for every change, and the
 * earlier one again when an undo or redo returns to earlier pixels. */
guint64 history_state(void);

#endif
