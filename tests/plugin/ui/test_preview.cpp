/* The preview on a real X server: the pointer is really moved and the
 * button and motion events go to the widget as GDK delivers them. Where the
 * window sits is read from the host's trace (each redraw reads the window
 * as one rectangle), what it shows from the rows painted into the widget.
 * Each case runs in a child process: the preview's state lives for one. */
#include <gtest/gtest.h>

#include "plugin/engine/scatter.h"
#include "plugin/ui/ui.h"
#include "support/support.h"

namespace {

class PreviewTest : public DisplayTest {};

/* A preview of a drawable in a window of its own, and the means to point,
 * press and drag on it. */
struct Harness {
  ScratchDir scratch;
  HostImage image; /* a copy of the drawable as it was */
  GtkWidget *window = NULL, *preview = NULL;
  gint w = 0, h = 0;

  Harness(int width, int height, SelectionKind kind = SELECTION_NONE, int sx = 0, int sy = 0,
          int sw = 0, int sh = 0) {
    start_toolkit();
    auto pattern = [](int x, int y, int c) {
      return (guchar)((c == 0 ? x * 7 + y : c == 1 ? y * 13 + x * 3 : x * y + 40) & 255);
    };
    image = make_image(IMAGE_RGB, width, height, pattern);
    HostImage drawable = make_image(IMAGE_RGB, width, height, pattern);
    host_drawable_set(&drawable, kind, sx, sy, sw, sh);
    drawable_id = host_drawable_id;
    std::string error;
    EXPECT_TRUE(trace_open(scratch.path("trace").c_str(), &error));
    w = std::min(width, 128);
    h = std::min(height, 128);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *frame = gtk_frame_new(NULL);
    gtk_container_add(GTK_CONTAINER(window), frame);
    gtk_widget_show(frame);
    make_preview(frame);
    preview = gtk_bin_get_child(GTK_BIN(frame));
    gtk_widget_show(window);
    settle();
  }

  ~Harness() {
    trace_close();
    image_free(&image);
  }

  void settle() {
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending())
      gtk_main_iteration();
  }

  /* The window's corner at every redraw so far, in order. */
  std::vector<std::pair<int, int>> origins() {
    std::vector<std::pair<int, int>> found;
    for (const auto &call :
         calls_named(read_trace(scratch.path("trace")), "gimp_pixel_rgn_get_rect"))
      found.push_back({ call["args"][0], call["args"][1] });
    return found;
  }
  std::pair<int, int> origin() {
    return origins().back();
  }
  size_t redraws() {
    return origins().size();
  }

  void point(int x, int y) {
    gint wx, wy;
    gdk_window_get_origin(preview->window, &wx, &wy);
    gdk_display_warp_pointer(gdk_display_get_default(), gdk_screen_get_default(), wx + x, wy + y);
    gdk_display_sync(gdk_display_get_default());
  }

  void deliver(GdkEventType type, int x, int y, guint button) {
    point(x, y);
    GdkEvent *event = gdk_event_new(type);
    event->any.window = (GdkWindow *)g_object_ref(preview->window);
    event->any.send_event = TRUE;
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.x = x;
      event->motion.y = y;
      event->motion.is_hint = TRUE;
      event->motion.device = gdk_device_get_core_pointer();
      event->motion.state = GDK_BUTTON1_MASK;
    } else {
      event->button.x = x;
      event->button.y = y;
      event->button.button = button;
      event->button.device = gdk_device_get_core_pointer();
    }
    gtk_main_do_event(event);
    gdk_event_free(event);
    settle();
  }
  void press(int x, int y, guint button = 1) {
    deliver(GDK_BUTTON_PRESS, x, y, button);
  }
  void move(int x, int y) {
    deliver(GDK_MOTION_NOTIFY, x, y, 0);
  }
  void release(int x, int y, guint button = 1) {
    deliver(GDK_BUTTON_RELEASE, x, y, button);
  }
  void drag(int x0, int y0, int x1, int y1) {
    press(x0, y0);
    move(x1, y1);
    release(x1, y1);
  }

  const guchar *painted(int x, int y) {
    GtkPreview *p = GTK_PREVIEW(preview);
    return p->buffer + y * p->rowstride + x * 3;
  }
  std::string picture() {
    GtkPreview *p = GTK_PREVIEW(preview);
    return std::string((const char *)p->buffer, (size_t)p->rowstride * p->buffer_height);
  }

  /* Painted pixels that differ from the zero-distance picture of the window
   * at (ox, oy): the left half 1:1, the cells of the right half 4 x 4 each
   * from window column v + 3W/8 and row u + 3H/8, the rest black. */
  int mismatches(int ox, int oy) {
    auto expected = [&](int wx, int wy, guchar *out) {
      const guchar *in = image.pixels + ((size_t)(oy + wy) * image.width + ox + wx) * 3;
      out[0] = in[0], out[1] = in[1], out[2] = in[2];
      scatter_pixel(&out[0], &out[1], &out[2]);
    };
    int wrong = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < 2 * w; x++) {
        guchar want[3] = { 0, 0, 0 };
        if (x < w)
          expected(x, y, want);
        else if ((x - w) / 4 < w / 4 && y / 4 < h / 4)
          expected((x - w) / 4 + 3 * w / 8, y / 4 + 3 * h / 8, want);
        wrong += memcmp(painted(x, y), want, 3) != 0;
      }
    return wrong;
  }
};

void zero_distances() {
  scatter_params = { 2, 0, 0, 0 };
}

TEST_F(PreviewTest, SmallDrawableShowsWholeWithCellsAtItsCentre) {
  expect_in_child([] {
    zero_distances();
    Harness preview(50, 30);
    GtkPreview *p = GTK_PREVIEW(preview.preview);
    EXPECT_EQ(p->buffer_width, 100);
    EXPECT_EQ(p->buffer_height, 30);
    EXPECT_EQ(preview.origins(), (std::vector<std::pair<int, int>>{ { 0, 0 } }));
    /* 12 x 7 cells from window columns 18-29 and rows 11-17; columns 98,
     * 99 and rows 28, 29 of the right half black. */
    EXPECT_EQ(preview.mismatches(0, 0), 0);
    EXPECT_EQ(memcmp(preview.painted(98, 0), "\0\0\0", 3), 0);
    EXPECT_EQ(memcmp(preview.painted(60, 29), "\0\0\0", 3), 0);
    /* Nothing to move along either axis. */
    preview.drag(40, 20, 5, 2);
    preview.drag(5, 2, 45, 28);
    EXPECT_EQ(preview.origin(), std::make_pair(0, 0));
    preview.press(30, 20, 3);
    EXPECT_EQ(preview.origin(), std::make_pair(0, 0));
  });
}

TEST_F(PreviewTest, NarrowDrawableHasNoCells) {
  expect_in_child([] {
    zero_distances();
    Harness preview(3, 10);
    EXPECT_EQ(GTK_PREVIEW(preview.preview)->buffer_width, 6);
    EXPECT_EQ(preview.mismatches(0, 0), 0); /* the right half all black */
  });
}

TEST_F(PreviewTest, ShortDrawableMovesOnlyAcross) {
  expect_in_child([] {
    zero_distances();
    Harness preview(300, 60);
    preview.drag(100, 50, 40, 5); /* left by 60, up by 45 */
    EXPECT_EQ(preview.origin(), std::make_pair(60, 0));
    EXPECT_EQ(preview.mismatches(60, 0), 0);
    preview.press(127, 59, 3);
    EXPECT_EQ(preview.origin(), std::make_pair(172, 0)); /* 300 * 127 / 128 = 297, far 172 */
  });
}

TEST_F(PreviewTest, SelectionsNarrowerThanTheWindow) {
  struct Case {
    int sx, sw, first_x;
    const char *note;
  } cases[] = {
    { 100, 50, 22, "far bound 22 below x1: the window starts at 22" },
    { 20, 50, 0, "selection ending before column 128: the window at 0" },
    { 50, 128, 50, "exactly W wide: the window on the selection" },
  };
  for (const Case &c : cases) {
    expect_in_child([&] {
      zero_distances();
      Harness preview(300, 200, SELECTION_RECT, c.sx, 10, c.sw, 150);
      EXPECT_EQ(preview.origin(), std::make_pair(c.first_x, 10)) << c.note;
      EXPECT_EQ(preview.mismatches(c.first_x, 10), 0) << c.note;
      preview.drag(100, 10, 10, 10);
      preview.drag(10, 10, 120, 10);
      preview.press(100, 0, 3);
      for (auto origin : preview.origins())
        EXPECT_EQ(origin.first, c.first_x) << c.note;
    });
  }
}

TEST_F(PreviewTest, JumpsAndDragsFromThem) {
  expect_in_child([] {
    zero_distances();
    Harness preview(600, 300);
    /* Column 127: offset 600 * 127 / 128 = 595, against the far bound 472. */
    preview.press(127, 64, 3);
    EXPECT_EQ(preview.origin(), std::make_pair(472, 150));
    EXPECT_EQ(preview.mismatches(472, 150), 0);
    /* The first 123 columns of a drag to the right use up the excess. */
    preview.press(2, 10);
    preview.move(125, 10);
    EXPECT_EQ(preview.origin(), std::make_pair(472, 150));
    preview.move(126, 10);
    EXPECT_EQ(preview.origin(), std::make_pair(471, 150));
    preview.release(126, 10);
    /* Column 0 and row 0: back to the selection's corner. */
    preview.press(0, 0, 3);
    EXPECT_EQ(preview.origin(), std::make_pair(0, 0));
  });
}

TEST_F(PreviewTest, DragsStopAtTheNearEdge) {
  expect_in_child([] {
    zero_distances();
    Harness preview(600, 300);
    preview.press(10, 10);
    preview.move(60, 40); /* right and down past the corner: no excess builds */
    EXPECT_EQ(preview.origin(), std::make_pair(0, 0));
    preview.move(50, 35);
    EXPECT_EQ(preview.origin(), std::make_pair(10, 5));
    size_t before = preview.redraws();
    preview.move(50, 35); /* the pointer did not move */
    EXPECT_EQ(preview.redraws(), before);
    preview.release(50, 35);
    EXPECT_EQ(preview.redraws(), before + 1);
  });
}

TEST_F(PreviewTest, RightHalfAndIdleEventsDoNothing) {
  expect_in_child([] {
    zero_distances();
    Harness preview(600, 300);
    size_t before = preview.redraws();
    preview.press(128 + 5, 10);
    preview.move(128 + 50, 40);
    preview.release(128 + 50, 40);
    preview.press(200, 10, 3);
    preview.move(20, 20);
    preview.release(20, 20, 3);
    EXPECT_EQ(preview.redraws(), before);
  });
}

TEST_F(PreviewTest, RightClickDuringADragJumpsAndTheDragGoesOn) {
  expect_in_child([] {
    zero_distances();
    Harness preview(600, 300);
    preview.press(30, 10);
    preview.move(20, 10); /* left by 10 */
    EXPECT_EQ(preview.origin(), std::make_pair(10, 0));
    preview.press(64, 10, 3); /* jump to 600 * 64 / 128 = 300 */
    EXPECT_EQ(preview.origin(), std::make_pair(300, 23));
    preview.move(64, 10); /* measured from the drag's last event, (20, 10) */
    EXPECT_EQ(preview.origin(), std::make_pair(256, 23));
    preview.release(64, 10);
  });
}

TEST_F(PreviewTest, EveryRedrawHasNewNoiseAndTheDrawableStays) {
  expect_in_child([] {
    scatter_params = { 2, 20, 40, 40 };
    Harness preview(200, 150);
    std::string first = preview.picture();
    preview.press(0, 0, 3);
    EXPECT_EQ(preview.redraws(), 2u);
    EXPECT_NE(preview.picture(), first);
    EXPECT_TRUE(same_pixels(*host_drawable_image(), preview.image));
    EXPECT_TRUE(calls_named(read_trace(preview.scratch.path("trace")), "gimp_drawable_merge_shadow")
                    .empty());
  });
}

} // namespace
