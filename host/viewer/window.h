/* The viewer's window and the parts it is made of, to one another: the
 * window itself (viewer.cpp), its menus (menus.cpp) and their icons and
 * About (look.cpp), the document's file (document.cpp), the ways to name
 * one (choosers.cpp) and the runs of the procedure (procedure.cpp). Each
 * part keeps its own state; GTK's main thread only. */
#ifndef TONEJOLT_HOST_VIEWER_WINDOW_H
#define TONEJOLT_HOST_VIEWER_WINDOW_H

#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "host/image/image.h"

/* ---- The window ---- */

/* The top-level window, the parent of every dialog; NULL before it is built. */
GtkWindow *window_get(void);
/* Shows the document's state: the title, the menus' sensitivity and labels,
 * the status line. Call after every change of it. */
void window_update(void);
/* A modal message over the window, until the user dismisses it: text (a
 * message of the host's, in the window's words: viewer_wording) never
 * shown empty. */
void window_message(GtkMessageType type, const std::string &text);
/* A modal question over the window, text with detail (may be "") under it,
 * answered by Cancel or by the button labelled yes; TRUE for yes. */
gboolean window_ask(GtkMessageType type, const std::string &text, const std::string &detail,
                    const char *yes);
/* Says text on the status line (a save, a run's time) until the pointer
 * next moves on the canvas. */
void window_say(const std::string &text);
/* Ends the window's main loop, unless the user keeps unsaved changes. Asked
 * while a run is going on, it waits for the run's end (window_run_ended). */
void window_quit(void);
/* Says that a run has ended: a quit asked meanwhile is asked now. */
void window_run_ended(void);

/* ---- The menus ---- */

/* Makes the actions and the menu bar ("/Bar") and toolbar ("/Tools",
 * icons with tooltips) for a registration's menus (as viewer_menu_path
 * answers them) with its entry, named entry, last. Answers the manager that holds them; the menus
 * own it. NULL, with a one-line message, where GTK does not take them. */
GtkUIManager *menus_build(const std::vector<std::string> &menus, const std::string &entry,
                          std::string *error);
/* Makes each action sensitive as what it acts on allows: an image shown,
 * one the procedure takes (cannot_run empty; else what it needs), an
 * earlier run to repeat; Undo and Redo as the history has steps, named
 * after them. A greyed entry says what it needs as its tooltip. */
void menus_update(gboolean have_image, const std::string &cannot_run, gboolean ran_once);
/* Activates the action named, if it is sensitive. */
void menus_activate(const char *name);

/* ---- The menus' look ---- */

/* Adds the selection tools' icons to GTK's stock, as "tonejolt-rectangle"
 * and "tonejolt-ellipse"; once, before the menus are built. */
void look_icons_add(void);
/* Help → About: the name, the version and what the program does. */
void look_about(void);
/* While busy (a run going on) only the view's actions and Quit stay
 * live; after, every action as window_update then says. */
void menus_set_busy(gboolean busy);

/* ---- The document's file ---- */

/* How the files are read: the command line's --rgb and --accept-damaged. */
void document_use(const LoadOptions *load);
typedef enum { DOCUMENT_OPENED, DOCUMENT_DECLINED, DOCUMENT_FAILED } DocumentOpened;
/* Reads path into the window. A file the options refuse but a question
 * can take (a CMYK image to convert, a damaged file to read what can be
 * read of) is asked about: DECLINED when the user says no. FAILED, with
 * the reason in error, leaves the window as it was. What the reading
 * noticed is shown in a message. */
DocumentOpened document_open(const std::string &path, std::string *error);
/* Writes the document to its file, or asks for one (Save As) where it has
 * none; FALSE, the reason shown, when nothing was written. A JPEG's
 * quality is asked the first time the document is written as one. */
gboolean document_save(void);
/* Writes the document to path; FALSE, the reason shown, when nothing was. */
gboolean document_save_to(const std::string &path);
/* The document's file; "" for none, "-" for standard input. */
std::string document_path(void);
/* Asks before unsaved changes would be lost; TRUE to go on. */
gboolean document_may_close(void);
/* Whether the pixels shown differ from the file's. */
gboolean document_dirty(void);
/* The file's name as shown in the title. */
std::string document_name(void);
/* Lets the document and its file's metadata go. */
void document_close(void);

/* ---- Naming a file: the choosers, Open Recent and a drop ---- */

/* Whether a file's name ends in the name of a format the host reads, in
 * any case: what the Images filters let through. */
gboolean choosers_image_named(const char *name);
/* File → Open: asks whether unsaved changes may go, then for a file, until
 * one opens or the user cancels. */
void document_open_chosen(void);
/* File → Save As: asks for a file until the document is written to one;
 * FALSE when the user cancels. */
gboolean document_save_as(void);
/* File → Open Recent, the action that holds the recent images' menu. */
GtkAction *choosers_recent_action(void);
/* Puts path, opened or saved, first in the recently used files. */
void choosers_remember(const std::string &path);
/* Opens the first file of a drop's URIs (text/uri-list) as Open does,
 * asking first about unsaved changes. */
void choosers_open_uris(gchar **uris);

/* ---- Runs of the procedure ---- */

/* The procedure the menus run: plug_in's registered name, the image types
 * it registers and the name of its menu entry. */
void procedure_use(const std::string &plug_in, const std::string &name,
                   const std::string &image_types, const std::string &entry);
/* Whether the procedure takes image (NULL: none shown). */
gboolean procedure_takes(const HostImage *image);
/* What the procedure needs that image (NULL: none shown) is not, as a
 * greyed entry's tooltip says it; "" where it takes image. */
std::string procedure_needs(const HostImage *image);
/* Whether a run has been made (Repeat and Re-show need one), and whether
 * one is going on. */
gboolean procedure_ran(void);
gboolean procedure_busy(void);
/* Runs the procedure in mode on a copy of the document and the canvas's
 * selection, the window busy meanwhile; the result becomes one undo step.
 * What went wrong is shown in a message. */
void procedure_run(gint32 mode);
/* The progress bar a run draws on, and its Cancel button, for the window
 * to pack. */
GtkWidget *procedure_progress_new(void);
/* Ends the run going on, if any: the plug-in is stopped and nothing of the
 * call is kept. */
void procedure_cancel(void);

#endif
