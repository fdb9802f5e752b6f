/* The parameter dialog's handlers inside its own main loop: what each edit
 * stores, what the row then shows, and how often the preview is redrawn
 * (each redraw reads the window once, which the host's trace shows). Each
 * case runs the dialog in a child process, as one interactive run. */
#include <gtest/gtest.h>

#include "plugin/ui/ui.h"
#include "support/support.h"

namespace {

// Each case changes the dialog from inside its own loop and compares the bound fields, the
// entries, the sliders and the redraw count. A Session is built first, in the child, so the dialog
// finds a drawable and an open trace. run_dialog then opens the dialog and runs the case's body in
// it, and that body has to press a button, or the loop would not end. State such as scatter_params
// is global, so a child of its own keeps one case's edits from the next.
class ParameterDialog : public DisplayTest {};

/* What a case does once the dialog is up, and what it finds afterwards. */
struct Session {
  ScratchDir scratch;
  GtkWidget *dialog = NULL;

  // The drawable and drawable_id are set before the trace opens, so the trace begins after the
  // set-up and the first redraw counted is the dialog's own.
  Session() {
    HostImage image = make_test_image(IMAGE_RGB, 160, 140);
    host_drawable_set(&image, SELECTION_NONE, 0, 0, 0, 0);
    drawable_id = host_drawable_id;
    std::string error;
    EXPECT_TRUE(trace_open(scratch.path("trace").c_str(), &error));
  }
  // The trace is closed in the destructor's body, hence before scratch, a member, is destroyed.
  ~Session() {
    trace_close();
  }

  // The trace is read afresh each time, while still open, and the count runs from the session's
  // start. A caller after one step's redraws takes the difference of two calls.
  size_t redraws() {
    return calls_named(read_trace(scratch.path("trace")), "gimp_pixel_rgn_get_rect").size();
  }

  /* The slider or entry in the box that shares the label's table row. */
  GtkWidget *row_widget(const char *label, GType type) {
    // The pattern has no wildcards, so it must match the label's whole text, and the label must
    // sit directly in the table, since its parent is taken for the table.
    GtkWidget *label_widget = gtk_test_find_label(top(), label);
    GtkWidget *table = gtk_widget_get_parent(label_widget);
    guint label_row = child_property(table, label_widget, "top-attach");
    for (GtkWidget *box : children_of(table))
      if (GTK_IS_HBOX(box) && child_property(table, box, "top-attach") == label_row)
        for (GtkWidget *widget : children_of(box))
          if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
            return widget;
    // The callers cast this result without looking at it, so the label has to name a row that has
    // such a widget.
    return NULL;
  }
  GtkWidget *entry(const char *label) {
    return row_widget(label, GTK_TYPE_ENTRY);
  }
  GtkAdjustment *slider(const char *label) {
    return gtk_range_get_adjustment(GTK_RANGE(row_widget(label, GTK_TYPE_HSCALE)));
  }
  const char *text(const char *label) {
    return gtk_entry_get_text(GTK_ENTRY(entry(label)));
  }
  // The text is replaced in one call, not key by key, so the redraws counted after it belong to
  // the finished text.
  void type(const char *label, const char *text) {
    gtk_entry_set_text(GTK_ENTRY(entry(label)), text);
  }

  // The answer is NULL once no dialog is left, which the cases use to see that it was destroyed.
  // g_list_free frees the list alone, not the windows in it.
  static GtkWidget *top() {
    GtkWidget *found = NULL;
    GList *windows = gtk_window_list_toplevels();
    for (GList *l = windows; l; l = l->next)
      if (GTK_IS_DIALOG(l->data))
        found = GTK_WIDGET(l->data);
    g_list_free(windows);
    return found;
  }
  void press(const char *button) {
    gtk_button_clicked(GTK_BUTTON(gtk_test_find_widget(top(), button, GTK_TYPE_BUTTON)));
  }
};

/* Runs the dialog with body acting inside its loop; answers its result. */
gint run_dialog(const std::function<void()> &body) {
  // A lambda without captures is needed for g_idle_add, so the body travels in this static. It
  // holds one body at a time.
  static std::function<void()> pending;
  pending = body;
  // The idle is queued before the loop exists and first fires inside parameter_dialog's loop.
  // FALSE removes it, so the body runs once.
  g_idle_add(
      [](gpointer) {
        pending();
        return FALSE;
      },
      NULL);
  return parameter_dialog();
}

TEST_F(ParameterDialog, OpensOnTheValuesAndOkKeepsThem) {
  expect_in_child([] {
    Session session;
    scatter_params = { 3, 40, 50, 60 };
    gint accepted = run_dialog([&] {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(Session::top())), "plug_in_tonejolt");
      EXPECT_STREQ(session.text("Holdness"), "3");
      EXPECT_STREQ(session.text("Hue"), "40");
      EXPECT_STREQ(session.text("Saturation"), "50");
      EXPECT_STREQ(session.text("Value"), "60");
      EXPECT_EQ(session.slider("Holdness")->upper, 8.0);
      EXPECT_EQ(session.slider("Holdness")->lower, 1.0);
      EXPECT_EQ(session.slider("Value")->upper, 255.0);
      EXPECT_NE(gtk_test_find_label(Session::top(), "Preview (1:4) - right click to jump"),
                nullptr);
      // Filling four rows on opening must not redraw the preview four times: one read in all.
      EXPECT_EQ(session.redraws(), 1u);
      session.press("OK");
    });
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(scatter_params.holdness, 3);
    EXPECT_EQ(scatter_params.value_distance, 60);
    EXPECT_EQ(Session::top(), nullptr);
  });
}

TEST_F(ParameterDialog, CancelAnswersZero) {
  expect_in_child([] {
    Session session;
    EXPECT_EQ(run_dialog([&] { session.press("Cancel"); }), 0);
    EXPECT_EQ(Session::top(), nullptr);
  });
}

TEST_F(ParameterDialog, TypedValuesWithinTheRowsBoundsAreTaken) {
  struct Step {
    const char *row, *typed;
    gint32 field;       /* the bound field afterwards */
    double slider;      /* the slider afterwards */
    size_t new_redraws; /* since the step before */
  };
  // The steps share one session, so each starts from what the step before left. Hue at 30 is why
  // the refused 300 expects 30 again.
  struct Case {
    const char *note;
    std::vector<Step> steps;
  } cases[] = {
    { "hue emptied, then 3, 30, 300",
      { { "Hue", "", 0, 0, 1 },
        { "Hue", "3", 3, 3, 1 },
        { "Hue", "30", 30, 30, 1 },
        { "Hue", "300", 30, 30, 0 } } },
    { "holdness refuses 0 and 9, takes 1 and 8",
      { { "Holdness", "", 2, 2, 0 },
        { "Holdness", "0", 2, 2, 0 },
        { "Holdness", "9", 2, 2, 0 },
        { "Holdness", "1", 1, 1, 1 },
        { "Holdness", "8", 8, 8, 1 } } },
    { "negative numbers refused",
      { { "Saturation", "-1", 10, 10, 0 }, { "Holdness", "-2", 2, 2, 0 } } },
    { "a letter after the digits changes nothing",
      { { "Value", "10x", 10, 10, 0 }, { "Value", "12x", 12, 12, 1 } } },
    { "white space before the number, and digits past 32 bits",
      { { "Value", "  7", 7, 7, 1 },
        { "Value", "99999999999", 7, 7, 0 },
        { "Value", "4294967303", 7, 7, 0 } } },
  };
  for (const Case &c : cases) {
    expect_in_child([&] {
      Session session;
      run_dialog([&] {
        for (const Step &step : c.steps) {
          size_t before = session.redraws();
          session.type(step.row, step.typed);
          gint32 *field = strcmp(step.row, "Holdness") == 0 ? &scatter_params.holdness
                          : strcmp(step.row, "Hue") == 0    ? &scatter_params.hue_distance
                          : strcmp(step.row, "Saturation") == 0
                              ? &scatter_params.saturation_distance
                              : &scatter_params.value_distance;
          EXPECT_EQ(*field, step.field) << c.note << ": " << step.typed;
          EXPECT_EQ(session.slider(step.row)->value, step.slider) << c.note << ": " << step.typed;
          // The entry keeps what was typed even when it is refused: after 300 the field and slider
          // say 30 and the text still says 300.
          EXPECT_STREQ(session.text(step.row), step.typed) << c.note;
          EXPECT_EQ(session.redraws() - before, step.new_redraws) << c.note << ": " << step.typed;
        }
        session.press("OK");
      });
    });
  }
}

TEST_F(ParameterDialog, SlidingSetsTheFieldAndTheEntry) {
  expect_in_child([] {
    Session session;
    run_dialog([&] {
      size_t before = session.redraws();
      gtk_adjustment_set_value(session.slider("Saturation"), 200);
      EXPECT_EQ(scatter_params.saturation_distance, 200);
      EXPECT_STREQ(session.text("Saturation"), "200");
      EXPECT_EQ(session.redraws() - before, 1u);
      /* A move within the same whole number changes nothing. */
      gtk_adjustment_set_value(session.slider("Saturation"), 200.4);
      EXPECT_EQ(session.redraws() - before, 1u);
      session.press("OK");
    });
    EXPECT_EQ(scatter_params.saturation_distance, 200);
  });
}

TEST_F(ParameterDialog, StoredValuesOutsideTheRowsAreClamped) {
  expect_in_child([] {
    Session session;
    scatter_params = { 50, -5, 1000, G_MININT32 };
    run_dialog([&] {
      EXPECT_STREQ(session.text("Holdness"), "8");
      EXPECT_STREQ(session.text("Hue"), "0");
      EXPECT_STREQ(session.text("Saturation"), "255");
      EXPECT_STREQ(session.text("Value"), "0");
      session.press("OK");
    });
    // The clamped numbers reach the fields too, not just the entries: 50 becomes 8, -5 becomes 0,
    // 1000 becomes 255.
    EXPECT_EQ(scatter_params.holdness, 8);
    EXPECT_EQ(scatter_params.hue_distance, 0);
    EXPECT_EQ(scatter_params.saturation_distance, 255);
    EXPECT_EQ(scatter_params.value_distance, 0);
  });
}

} // namespace
