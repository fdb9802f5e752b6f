/* The document and its undo and redo lists, as whole copies of pixels. */
#include <string.h>

#include <vector>

#include "host/viewer/history.h"

typedef struct {
  HostImage image;
  std::string label; /* the step that made the next state from this one */
  guint64 state;
} Snapshot;

static HostImage current;
static gboolean present;
static guint64 current_state, last_state;
static std::vector<Snapshot> undo_list, redo_list;

static void list_clear(std::vector<Snapshot> *list) {
  for (Snapshot &snapshot : *list)
    image_free(&snapshot.image);
  list->clear();
}

void history_reset(HostImage *image) {
  list_clear(&undo_list);
  list_clear(&redo_list);
  image_free(&current);
  present = image != NULL;
  if (image) {
    current = *image;
    image_meta_clear(&current.meta);
    memset(image, 0, sizeof(*image));
  }
  current_state = ++last_state;
}

const HostImage *history_current(void) {
  return present ? &current : NULL;
}

gboolean history_apply(const HostImage *result, const char *label, gboolean undoable,
                       std::string *error) {
  HostImage copy;
  if (!image_copy_pixels(result, &copy, error))
    return FALSE;
  list_clear(&redo_list);
  if (undoable) {
    undo_list.push_back({ current, label, current_state });
  } else {
    list_clear(&undo_list);
    image_free(&current);
  }
  current = copy;
  present = TRUE;
  current_state = ++last_state;
  return TRUE;
}

/* Moves the newest snapshot of from into the document, and the document
 * onto to under the same step's name. */
static gboolean step(std::vector<Snapshot> *from, std::vector<Snapshot> *to) {
  if (from->empty())
    return FALSE;
  Snapshot taken = from->back();
  from->pop_back();
  to->push_back({ current, taken.label, current_state });
  current = taken.image;
  current_state = taken.state;
  return TRUE;
}

gboolean history_undo(void) {
  return step(&undo_list, &redo_list);
}

gboolean history_redo(void) {
  return step(&redo_list, &undo_list);
}

const char *history_undo_label(void) {
  return undo_list.empty() ? NULL : undo_list.back().label.c_str();
}

const char *history_redo_label(void) {
  return redo_list.empty() ? NULL : redo_list.back().label.c_str();
}

guint64 history_state(void) {
  return current_state;
}
