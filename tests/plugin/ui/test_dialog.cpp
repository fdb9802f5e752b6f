/* The dialog building blocks and the message box, on a real X server, read
 * back from GTK's own widget tree. Each test runs in a child process of its
 * own, which starts the toolkit as the plug-in does. */
#include <gtest/gtest.h>

#include "support/support.h"
#include "plugin/ui/ui.h"

namespace {

// Builds the dialog pieces on a live display and reads their layout, text and signal behaviour
// back from the widgets. Each body runs in a child that starts the toolkit first, so the counters
// below begin at zero in every test. Where a test must act while a nested main loop blocks, it
// queues an idle step beforehand; the step clicks a button or sends a delete event, and the checks
// go on once the loop has returned.
class DialogTest : public DisplayTest {};

int ok_calls;
gpointer ok_data;
void count_ok(GtkWidget *, gpointer data) {
  // Only counts and notes its data, and leaves the dialog open, so a test that clicks OK has to
  // close the window itself.
  ok_calls++;
  ok_data = data;
}

void mark_destroyed(GtkWidget *, gpointer flag) {
  *(gboolean *)flag = TRUE;
}

/* Runs step once the nested main loop is running. */
void when_running(GSourceFunc step, gpointer data) {
  // Must be called before the loop is entered, as nothing after that runs until it ends. A step
  // returns FALSE to be removed after one run.
  g_idle_add(step, data);
}

/* The close a window manager asks for: a delete event on the window. */
void send_delete(GtkWidget *window) {
  GdkEvent *event = gdk_event_new(GDK_DELETE);
  // gdk_event_free releases the window held in the event, so the event needs a reference of its
  // own. The widget must already be realized, or it has no window to give.
  event->any.window = (GdkWindow *)g_object_ref(window->window);
  event->any.send_event = TRUE;
  // Delivers the event at once, without a trip through the X server, so its effects are complete
  // on return.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

TEST_F(DialogTest, DialogHasOkLeftOfCancelAndOkTheDefault) {
  expect_in_child([] {
    start_toolkit();
    GtkWidget *dialog = make_dialog("plug_in_tonejolt", GTK_SIGNAL_FUNC(count_ok));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "plug_in_tonejolt");
    GtkWindowPosition position;
    g_object_get(dialog, "window-position", &position, NULL);
    EXPECT_EQ(position, GTK_WIN_POS_MOUSE);
    // The dialog is handed back hidden, so the caller can fill it before showing it.
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(dialog));

    std::vector<GtkWidget *> buttons = children_of(GTK_DIALOG(dialog)->action_area);
    // Stops the test here if the count is wrong, because the lines below index both buttons. Other
    // tests also rely on this order: 0 is OK and 1 is Cancel.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "OK");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[1])), "Cancel");
    for (GtkWidget *button : buttons) {
      EXPECT_TRUE(GTK_WIDGET_CAN_DEFAULT(button));
      EXPECT_TRUE(GTK_WIDGET_VISIBLE(button));
      EXPECT_TRUE(child_property(GTK_DIALOG(dialog)->action_area, button, "expand"));
      EXPECT_TRUE(child_property(GTK_DIALOG(dialog)->action_area, button, "fill"));
    }
    EXPECT_EQ(GTK_WINDOW(dialog)->default_widget, buttons[0]);
  });
}

/* A dialog from make_dialog on the screen, noting its destruction. */
GtkWidget *shown_dialog(gboolean *destroyed) {
  start_toolkit();
  GtkWidget *dialog = make_dialog("plug_in_tonejolt", GTK_SIGNAL_FUNC(count_ok));
  // Connected before the dialog is shown, so no destruction can be missed. The flag lives in the
  // caller's frame and has to outlast the dialog.
  g_signal_connect(dialog, "destroy", G_CALLBACK(mark_destroyed), destroyed);
  gtk_widget_show(dialog);
  return dialog;
}

TEST_F(DialogTest, CancelDestroysWithoutOk) {
  expect_in_child([] {
    gboolean destroyed = FALSE;
    GtkWidget *dialog = shown_dialog(&destroyed);
    GtkWidget *cancel = children_of(GTK_DIALOG(dialog)->action_area)[1];
    // A lambda has to capture nothing to become a plain GSourceFunc, so the button travels through
    // the data pointer.
    when_running(
        [](gpointer button) {
          gtk_button_clicked(GTK_BUTTON(button));
          return FALSE;
        },
        cancel);
    gtk_main(); /* returns only when the dialog is gone */
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ok_calls, 0);
  });
}

TEST_F(DialogTest, OkCallsItsHandlerWithTheDialog) {
  expect_in_child([] {
    gboolean destroyed = FALSE;
    GtkWidget *dialog = shown_dialog(&destroyed);
    GtkWidget *ok = children_of(GTK_DIALOG(dialog)->action_area)[0];
    // The click comes first, while the dialog still exists; the delete event then destroys it and
    // lets gtk_main return.
    when_running(
        [](gpointer button) {
          gtk_button_clicked(GTK_BUTTON(button));
          /* The handler here doesn't destroy: a close ends the loop. */
          send_delete(gtk_widget_get_toplevel(GTK_WIDGET(button)));
          return FALSE;
        },
        ok);
    gtk_main();
    EXPECT_EQ(ok_calls, 1);
    // The handler's data is the dialog and not the button, which is how a real handler can reach
    // the window it has to close.
    EXPECT_EQ(ok_data, dialog);
    EXPECT_TRUE(destroyed);
  });
}

int scale_calls, entry_calls;
// Counts without copying the value to the entry, so any call of the entry's handler would have to
// come from the row itself.
void count_scale(GtkAdjustment *, gpointer) {
  scale_calls++;
}
void count_entry(GtkWidget *, gpointer) {
  entry_calls++;
}

TEST_F(DialogTest, ScaleEntryRowStartsOnItsValue) {
  expect_in_child([] {
    start_toolkit();
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *table = gtk_table_new(2, 2, FALSE);
    gtk_container_add(GTK_CONTAINER(window), table);
    // Static storage keeps the address given to the row valid until the child ends.
    static gint32 bound = 255;
    gchar text[row_text_size];
    make_scale_entry(table, "Hue", 0, 1, GTK_SIGNAL_FUNC(count_scale), GTK_SIGNAL_FUNC(count_entry),
                     &bound, 0, 255, 1, text);
    // Setting the first value must not look like a user's change, so no handler may run during
    // construction.
    EXPECT_EQ(scale_calls + entry_calls, 0);
    EXPECT_STREQ(text, "255");

    GtkWidget *label = gtk_test_find_label(table, "Hue");
    ASSERT_NE(label, nullptr);
    // The label sits in column 0 and the box with both controls in column 1, in the row asked for.
    EXPECT_EQ(child_property(table, label, "left-attach"), 0u);
    EXPECT_EQ(child_property(table, label, "top-attach"), 1u);
    EXPECT_EQ(child_property(table, label, "x-options"), (guint)(GTK_EXPAND | GTK_FILL));
    EXPECT_EQ(child_property(table, label, "y-options"), (guint)GTK_FILL);
    EXPECT_EQ(child_property(table, label, "x-padding"), 5u);

    GtkWidget *scale = gtk_test_find_widget(table, "*", GTK_TYPE_HSCALE);
    GtkWidget *entry = gtk_test_find_widget(table, "*", GTK_TYPE_ENTRY);
    ASSERT_NE(scale, nullptr);
    ASSERT_NE(entry, nullptr);
    GtkWidget *box = gtk_widget_get_parent(scale);
    EXPECT_EQ(gtk_widget_get_parent(entry), box);
    EXPECT_EQ(child_property(table, box, "left-attach"), 1u);
    EXPECT_EQ(child_property(table, box, "y-options"), (guint)(GTK_EXPAND | GTK_FILL));
    std::vector<GtkWidget *> in_box = children_of(box);
    // The order of the children is the order on screen: the slider first, then the entry to its
    // right.
    EXPECT_EQ(in_box, (std::vector<GtkWidget *>{ scale, entry }));

    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "255");
    GtkAdjustment *adjustment = gtk_range_get_adjustment(GTK_RANGE(scale));
    EXPECT_EQ(adjustment->value, 255.0);
    EXPECT_EQ(adjustment->upper, 255.0);
    // GTK limits an adjustment to upper minus page_size. A page size of 1 would stop the slider at
    // 254, so it has to be 0 for 255 to be reached.
    EXPECT_EQ(adjustment->page_size, 0.0);
    EXPECT_EQ(adjustment->step_increment, 1.0);
    EXPECT_EQ(adjustment->page_increment, 1.0);
    // The entry and the adjustment point at each other, so the handler of either one can find and
    // update its partner.
    EXPECT_EQ(gtk_object_get_user_data(GTK_OBJECT(entry)), adjustment);
    EXPECT_EQ(gtk_object_get_user_data(GTK_OBJECT(adjustment)), entry);
    EXPECT_EQ(gtk_scale_get_digits(GTK_SCALE(scale)), 0);
    EXPECT_EQ(gtk_scale_get_value_pos(GTK_SCALE(scale)), GTK_POS_TOP);
    // With the delayed policy, dragging reports the value after a short pause instead of at every
    // step.
    EXPECT_EQ(gtk_range_get_update_policy(GTK_RANGE(scale)), GTK_UPDATE_DELAYED);
    gint width, height;
    gtk_widget_get_size_request(scale, &width, &height);
    EXPECT_EQ(width, 100);
    gtk_widget_get_size_request(entry, &width, &height);
    EXPECT_EQ(width, 33);

    /* The slider reaches its upper bound; only then do handlers run. */
    gtk_adjustment_set_value(adjustment, 0);
    gtk_adjustment_set_value(adjustment, 255);
    EXPECT_EQ(gtk_range_get_value(GTK_RANGE(scale)), 255.0);
    EXPECT_EQ(scale_calls, 2);
    EXPECT_EQ(entry_calls, 0);
  });
}

TEST_F(DialogTest, RowTextNeverRunsPastItsBuffer) {
  expect_in_child([] {
    start_toolkit();
    GtkWidget *table = gtk_table_new(1, 2, FALSE);
    static gint32 bound = G_MININT32; /* eleven characters */
    // Six spare bytes filled with # lie behind the part the row may use. The full number needs
    // eleven characters and a terminator, so an unchecked write would show in them.
    gchar text[row_text_size + 6];
    memset(text, '#', sizeof(text));
    make_scale_entry(table, "Value", 0, 0, GTK_SIGNAL_FUNC(count_scale),
                     GTK_SIGNAL_FUNC(count_entry), &bound, 0, 255, 1, text);
    // The text is cut to nine characters plus the terminator, which fills the ten bytes of the
    // row's buffer exactly.
    EXPECT_STREQ(text, "-21474836");
    for (size_t i = row_text_size; i < sizeof(text); i++)
      EXPECT_EQ(text[i], '#') << i;
  });
}

// Nests the pieces as the dialog does: window, box, frame, table. The frame comes back visible,
// while the box and the table stay hidden until their caller shows them.
TEST_F(DialogTest, BoxesFramesAndTables) {
  expect_in_child([] {
    start_toolkit();
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *box = make_vbox(window);
    EXPECT_EQ(gtk_widget_get_parent(box), window);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 5);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(box)), 10u);
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(box));

    GtkWidget *frame = make_frame(box, "Parameter Settings");
    EXPECT_STREQ(gtk_frame_get_label(GTK_FRAME(frame)), "Parameter Settings");
    EXPECT_EQ(gtk_frame_get_shadow_type(GTK_FRAME(frame)), GTK_SHADOW_ETCHED_IN);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(frame)), 5u);
    // Without expand and fill the frame keeps its natural height when the window grows.
    EXPECT_FALSE(child_property(box, frame, "expand"));
    EXPECT_FALSE(child_property(box, frame, "fill"));
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(frame));

    GtkWidget *table = make_table(frame, 5, 2);
    EXPECT_EQ(gtk_widget_get_parent(table), frame);
    guint rows, columns;
    g_object_get(table, "n-rows", &rows, "n-columns", &columns, NULL);
    EXPECT_EQ(rows, 5u);
    EXPECT_EQ(columns, 2u);
    EXPECT_FALSE(gtk_table_get_homogeneous(GTK_TABLE(table)));
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(table)), 10u);
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(table));
  });
}

// Finds the message box by its title, as message_box gives the tests no pointer to it. Answers
// NULL when no such window exists.
GtkWidget *message_window(void) {
  GtkWidget *found = NULL;
  GList *windows = gtk_window_list_toplevels();
  for (GList *l = windows; l; l = l->next) {
    const gchar *title = gtk_window_get_title(GTK_WINDOW(l->data));
    // A window may have no title, and strcmp must not be given NULL.
    if (title && strcmp(title, "plug_in_tonejolt") == 0)
      found = GTK_WIDGET(l->data);
  }
  // Frees the list alone; the windows in it still belong to GTK.
  g_list_free(windows);
  return found;
}

TEST_F(DialogTest, MessageBoxReturnsAfterOkWithItsWindowUp) {
  expect_in_child([] {
    start_toolkit();
    // message_box blocks in a loop of its own, so the checks on the open window and the click both
    // have to happen in this queued step.
    when_running(
        [](gpointer) {
          GtkWidget *window = message_window();
          EXPECT_NE(gtk_test_find_label(window, "RGB drawable is not selected."), nullptr);
          std::vector<GtkWidget *> buttons = children_of(GTK_DIALOG(window)->action_area);
          EXPECT_EQ(buttons.size(), 1u);
          EXPECT_EQ(GTK_WINDOW(window)->default_widget, buttons[0]);
          gtk_button_clicked(GTK_BUTTON(buttons[0]));
          return FALSE;
        },
        NULL);
    message_box(0, "RGB drawable is not selected.");
    // Looked up afresh after the return: OK ends the wait but leaves the window on screen.
    GtkWidget *window = message_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(window));
  });
}

TEST_F(DialogTest, MessageBoxReturnsWhenClosed) {
  expect_in_child([] {
    start_toolkit();
    // Closing has to end the wait just as OK does, or message_box would never return. Unlike after
    // OK, the window is gone afterwards.
    when_running(
        [](gpointer) {
          send_delete(message_window());
          return FALSE;
        },
        NULL);
    message_box(0, "RGB drawable is not selected.");
    EXPECT_EQ(message_window(), nullptr);
  });
}

} // namespace
