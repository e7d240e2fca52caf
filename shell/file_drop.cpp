#include "file_drop.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "corvidel_app.hpp"
#include "finder_drag.hpp"
#include "page_calls.hpp"
#include "test_hook.hpp"

namespace corvidel::shell {

namespace {

constexpr const char* dropAtScript = "return window.corvidelDropAt(x, y)";
constexpr const char* dropResetScript = "return window.corvidelDropAt(null, null)";
constexpr const char* dropFilesScript = "return window.corvidelDropFiles(side, JSON.parse(entries), x, y)";
constexpr const char* dropInternalScript = "return window.corvidelDropInternal(x, y)";
constexpr double smallestScale = 0.01;

corvidelApp& of(gpointer self) { return *static_cast<corvidelApp*>(self); }

bool ownDrag(corvidelApp& app, GdkDrop* drop) {
  GdkDrag* drag = gdk_drop_get_drag(drop);
  return drag && drag == app.outDrag;
}

// The shell takes a drag once the page has loaded: its own drag of rows out
// of the panels, or files from another program. Every other drag (the
// page's own HTML drags between the panels) goes on to WebKit.
bool handles(corvidelApp& app, GdkDrop* drop) {
  if (!app.workspaceReady) return false;
  if (ownDrag(app, drop)) return true;
  if (gdk_drop_get_drag(drop)) return false;
  GdkContentFormats* formats = gdk_drop_get_formats(drop);
  return gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST) ||
         gdk_content_formats_contain_mime_type(formats, "text/uri-list");
}

struct pagePoint {
  double x, y;
};

pagePoint pointOf(corvidelApp& app, double x, double y) {
  double scale = std::max(app.viewer ? webkit_web_view_get_zoom_level(app.viewer) : 1.0, smallestScale);
  return {x / scale, y / scale};
}

// Asks the page which panel is under the point; only the answer to the last
// question counts.
void ask(corvidelApp& app, double x, double y) {
  long ticket = ++app.dropQuery;
  pagePoint point = pointOf(app, x, y);
  pageArguments arguments;
  arguments.number("x", point.x).number("y", point.y);
  callPage(app.viewer, dropAtScript, arguments.take(), [&app, ticket](JSCValue* answer) {
    if (ticket != app.dropQuery) return;
    std::string side;
    if (answer && jsc_value_is_string(answer)) {
      g_autofree char* text = jsc_value_to_string(answer);
      side = text ? text : "";
    }
    app.dropSide = side == "local" || side == "remote" ? side : "";
  });
}

void clearDrop(corvidelApp& app) {
  ++app.dropQuery;
  app.dropSide.clear();
  callPage(app.viewer, dropResetScript, nullptr);
}

// What the drop will do: nothing without a panel; a copy for the window's
// own rows and for the server panel; over the local panel the files are
// only opened, which a link says best where the source offers one.
GdkDragAction operation(corvidelApp& app, GdkDrop* drop) {
  if (app.dropSide.empty()) return GdkDragAction(0);
  if (ownDrag(app, drop) || app.dropSide == "remote") return GDK_ACTION_COPY;
  return (gdk_drop_get_actions(drop) & GDK_ACTION_LINK) ? GDK_ACTION_LINK : GDK_ACTION_COPY;
}

gboolean accept(GtkDropTargetAsync*, GdkDrop* drop, gpointer self) { return handles(of(self), drop); }

GdkDragAction entered(GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer self) {
  auto& app = of(self);
  app.dropSide.clear();
  ask(app, x, y);
  return operation(app, drop);
}

GdkDragAction moved(GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer self) {
  auto& app = of(self);
  ask(app, x, y);
  return operation(app, drop);
}

void left(GtkDropTargetAsync*, GdkDrop*, gpointer self) { clearDrop(of(self)); }

struct dropRun {
  corvidelApp* app;
  std::string side;
  pagePoint point;
};

void filesRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<dropRun*>(data);
  corvidelApp& app = *run->app;
  GdkDrop* drop = GDK_DROP(source);
  g_autoptr(GError) error = nullptr;
  const GValue* value = gdk_drop_read_value_finish(drop, result, &error);
  std::vector<std::string> paths;
  if (value && G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
    GSList* files = gdk_file_list_get_files(static_cast<GdkFileList*>(g_value_get_boxed(value)));
    for (GSList* f = files; f; f = f->next) {
      // Only files of this computer have a path.
      g_autofree char* path = g_file_get_path(G_FILE(f->data));
      paths.emplace_back(path ? path : "");
    }
    g_slist_free(files);
  }
  auto entries = finderDrag::entriesFor(paths);
  testHook::report("dropped", std::to_string(entries.size()) + " of " + std::to_string(paths.size()));
  if (entries.empty()) {
    // Refused: the dragged icons go back.
    clearDrop(app);
    gdk_drop_finish(drop, GdkDragAction(0));
  } else {
    pageArguments arguments;
    arguments.text("side", run->side)
        .json("entries", finderDrag::entriesJSON(entries).dump())
        .number("x", run->point.x)
        .number("y", run->point.y);
    callPage(app.viewer, dropFilesScript, arguments.take());
    gdk_drop_finish(drop, GDK_ACTION_COPY);
  }
  delete run;
}

gboolean dropped(GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer self) {
  auto& app = of(self);
  std::string side = app.dropSide;
  ++app.dropQuery;
  app.dropSide.clear();
  pagePoint point = pointOf(app, x, y);
  if (ownDrag(app, drop)) {
    // Rows of the window's own panels: the page applies its drop between
    // panels; nothing is read, so no download is promised.
    pageArguments arguments;
    arguments.number("x", point.x).number("y", point.y);
    callPage(app.viewer, dropInternalScript, arguments.take());
    gdk_drop_finish(drop, GDK_ACTION_COPY);
    testHook::report("dropped-internal");
    return TRUE;
  }
  // What the page does with the files (open, queue, or say why not) comes
  // after the drop has been taken.
  gdk_drop_read_value_async(drop, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr, filesRead,
                            new dropRun{&app, side, point});
  return TRUE;
}

}  // namespace

void acceptFileDrops(corvidelApp& app, GtkWidget* holder) {
  GtkDropTargetAsync* target = gtk_drop_target_async_new(
      gdk_content_formats_new_for_gtype(GDK_TYPE_FILE_LIST), GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
  // Ahead of WebKit, which would give the page the files without their
  // paths.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  g_signal_connect(target, "accept", G_CALLBACK(accept), &app);
  g_signal_connect(target, "drag-enter", G_CALLBACK(entered), &app);
  g_signal_connect(target, "drag-motion", G_CALLBACK(moved), &app);
  g_signal_connect(target, "drag-leave", G_CALLBACK(left), &app);
  g_signal_connect(target, "drop", G_CALLBACK(dropped), &app);
  gtk_widget_add_controller(holder, GTK_EVENT_CONTROLLER(target));
}

}  // namespace corvidel::shell
