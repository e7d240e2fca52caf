/*
 * Lets the user drag panel rows out of the window into other programs. watchMouse records the
 * pointer, and beginFileDrag uses it to start a drag that offers local rows as a finished file
 * list and other rows through a provider that holds back until the drop. The first read after the
 * drop asks the page for one download per row; their ends come back through app.promised, and the
 * last one answers the waiting reads. A shared promiseRun carries that state between the drag's
 * signals, the provider and the callbacks, while app.outDrag keeps a second drag from starting.
 */
#include "file_drag.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "corvidel_app.hpp"
#include "finder_drag.hpp"
#include "page_calls.hpp"
#include "test_hook.hpp"

namespace corvidel::shell {

namespace {

constexpr const char* dragEndedScript = "return window.corvidelDragEnded()";
// The names id, pathname and folder must match those startDownloads gives its pageArguments.
constexpr const char* promiseScript = "return window.corvidelPromise(id, pathname, folder)";
constexpr const char* fileListType = "text/uri-list";
// The drag's icons: the first five fan out, the rest lie on the fifth.
constexpr int iconSize = 32;
constexpr int iconStep = 6;
constexpr int iconsFanned = 5;

// --- one read of a drag of server rows: its downloads ---------------------

struct promiseRun {
  corvidelApp* app = nullptr;
  std::vector<finderDrag::outItem> items;
  bool dropped = false;  // the drop happened: a read from now on is the file manager's
  // Moves forward only, from idle to downloading to done, so one drag starts its downloads at most
  // once however often it is read.
  enum class stage { idle, downloading, done } at = stage::idle;
  // Rows whose download has not ended yet; each row must be counted down exactly once.
  std::size_t outstanding = 0;
  std::vector<std::string> handed;  // what the downloads left, to hand over
  std::string failure;              // the first failure's text
  // Each entry holds the task reference made in promiseWrite, which answerRead or listWritten
  // later drops.
  std::vector<GTask*> reads;        // reads waiting for the downloads
};

void answerRead(promiseRun& run, GTask* task);

void everyDownloadEnded(promiseRun& run) {
  // Set before the reads are answered, so that a read arriving meanwhile is answered directly and
  // not queued on a list nobody will visit again.
  run.at = promiseRun::stage::done;
  testHook::report("promises-done", std::to_string(run.handed.size()) + " " + run.failure);
  auto reads = std::move(run.reads);
  for (GTask* task : reads) answerRead(run, task);
}

void downloadEnded(promiseRun& run, bool ok, const std::string& message, const std::string& folder) {
  if (ok) {
    // A reported success counts only if the folder really yields an item; otherwise the row
    // becomes a failure, with the general text when no message came.
    if (auto item = finderDrag::downloadedItem(folder)) run.handed.push_back(*item);
    else ok = false;
  }
  if (!ok && run.failure.empty()) run.failure = message.empty() ? finderDrag::unfinishedText : message;
  // Failures count down as well. With three rows of which one fails, the third end still brings
  // this to 0 and two paths are handed over.
  if (--run.outstanding == 0) everyDownloadEnded(run);
}

std::string newPromiseId() {
  g_autofree char* uuid = g_uuid_string_random();
  std::string id = uuid;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return id;
}

// Each row into a new private folder of its own: two rows may end in the
// same name (links to files of one name in two folders).
void startDownloads(const std::shared_ptr<promiseRun>& run) {
  corvidelApp& app = *run->app;
  run->at = promiseRun::stage::downloading;
  // The full count must stand before the loop, because a row can fail inside it. Counting up row
  // by row would let a failing first row reach 0 and end the run while others had not started.
  run->outstanding = run->items.size();
  for (const auto& item : run->items) {
    auto folder = finderDrag::newDragFolder(app.dataFolder);
    if (!folder || !app.workspaceReady || !app.viewer) {
      downloadEnded(*run, false, finderDrag::folderFailureText, "");
      continue;
    }
    std::string id = newPromiseId();
    // Filed before the page is called, so the id is known when an answer comes. The callback's
    // copy of the shared pointer keeps the run alive even if the drag and its provider are gone by
    // then.
    app.promised.file(id, [run, folder = *folder](bool ok, const std::string& message) {
      downloadEnded(*run, ok, message, folder);
    });
    testHook::report("promise", item.path);
    pageArguments arguments;
    arguments.text("id", id).text("pathname", item.path).text("folder", *folder);
    callPage(app.viewer, promiseScript, arguments.take(), [&app, id](JSCValue* answer) {
      // True means only that the page took the request on; the download's end is reported later,
      // through promiseDone. No answer, or one that is not a boolean, ends the promise as failed
      // here.
      bool taken = answer && jsc_value_is_boolean(answer) && jsc_value_to_boolean(answer);
      if (!taken) app.promised.finish(id, false, finderDrag::startFailureText);
    });
  }
}

// --- the content provider of server rows ---------------------------------

struct CorvidelPromiseProvider {
  // GObject needs the parent's structure as the first member, since the same pointer is used as
  // both types.
  GdkContentProvider parent;
  // A pointer to the shared pointer, because GObject allocates the instance without running C++
  // constructors or destructors; promiseProvider creates it and promiseFinalize deletes it.
  std::shared_ptr<promiseRun>* run;
};

struct CorvidelPromiseProviderClass {
  GdkContentProviderClass parent;
};

G_DEFINE_TYPE(CorvidelPromiseProvider, corvidel_promise_provider, GDK_TYPE_CONTENT_PROVIDER)

CorvidelPromiseProvider* promiseProviderOf(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, corvidel_promise_provider_get_type(), CorvidelPromiseProvider);
}

GdkContentFormats* promiseFormats(GdkContentProvider*) {
  const char* types[] = {fileListType};
  return gdk_content_formats_new(types, 1);
}

void listWritten(GObject* stream, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  g_autoptr(GError) error = nullptr;
  if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error))
    g_task_return_boolean(task, TRUE);
  else
    g_task_return_error(task, g_steal_pointer(&error));
  // Drops the reference held since promiseWrite. The stream reference and the list's text are
  // released with the task.
  g_object_unref(task);
}

void answerRead(promiseRun& run, GTask* task) {
  // The failure text reaches the reader only when no row arrived at all; otherwise the rows that
  // did arrive are handed over.
  if (run.handed.empty()) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", run.failure.c_str());
    g_object_unref(task);
    return;
  }
  std::string list;
  for (const auto& path : run.handed) {
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // The uri-list format ends each line with a carriage return and a line feed. A path that
    // cannot be turned into a URI is left out.
    if (uri) list.append(uri).append("\r\n");
  }
  auto* stream = G_OUTPUT_STREAM(g_task_get_task_data(task));
  auto* text = new std::string(std::move(list));
  // The text lives as long as the task that writes it.
  g_object_set_data_full(G_OBJECT(task), "list", text, [](gpointer p) { delete static_cast<std::string*>(p); });
  g_output_stream_write_all_async(stream, text->data(), text->size(), g_task_get_priority(task),
                                  g_task_get_cancellable(task), listWritten, task);
}

// GDK calls this for each read of the offered data. A read ends in one of three ways: refused at
// once, answered from a finished run, or queued until the downloads end.
void promiseWrite(GdkContentProvider* provider, const char* mimeType, GOutputStream* stream, int priority,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(provider, cancellable, callback, data);
  g_task_set_priority(task, priority);
  // The write may begin long after this function returns, so the task keeps its own reference to
  // the stream.
  g_task_set_task_data(task, g_object_ref(stream), g_object_unref);
  auto& run = *promiseProviderOf(provider)->run;
  // The view makes this a comparison of text; two plain char pointers would be compared by
  // address.
  if (std::string_view(mimeType) != fileListType) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Corvidel offers a file list only.");
    g_object_unref(task);
    return;
  }
  if (!run->dropped) {
    // Read while the drag passes over a program, before any drop: nothing
    // is downloaded for a look.
    testHook::report("promise-read-early");
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                            "Corvidel hands over server files only when they are dropped.");
    g_object_unref(task);
    return;
  }
  if (run->at == promiseRun::stage::done) {
    answerRead(*run, task);
    return;
  }
  // Queued before the downloads start: if each row fails at once, startDownloads itself runs
  // through to everyDownloadEnded, which must find this read in the list.
  run->reads.push_back(task);
  if (run->at == promiseRun::stage::idle) startDownloads(run);
}

gboolean promiseWriteFinish(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void promiseFinalize(GObject* object) {
  // Gives up only the provider's share of the run; download callbacks still pending hold their
  // own.
  delete promiseProviderOf(object)->run;
  G_OBJECT_CLASS(corvidel_promise_provider_parent_class)->finalize(object);
}

void corvidel_promise_provider_class_init(CorvidelPromiseProviderClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = promiseFinalize;
  GDK_CONTENT_PROVIDER_CLASS(klass)->ref_formats = promiseFormats;
  GDK_CONTENT_PROVIDER_CLASS(klass)->write_mime_type_async = promiseWrite;
  GDK_CONTENT_PROVIDER_CLASS(klass)->write_mime_type_finish = promiseWriteFinish;
}

void corvidel_promise_provider_init(CorvidelPromiseProvider* self) { self->run = nullptr; }

GdkContentProvider* promiseProvider(std::shared_ptr<promiseRun> run) {
  auto* provider = promiseProviderOf(g_object_new(corvidel_promise_provider_get_type(), nullptr));
  provider->run = new std::shared_ptr<promiseRun>(std::move(run));
  return GDK_CONTENT_PROVIDER(provider);
}

// --- the drag ---------------------------------------------------------------

GdkContentProvider* fileListProvider(const finderDrag::outDrag& drag) {
  GSList* files = nullptr;
  // Walking backwards while prepending leaves the list in the rows' order without a search for its
  // end at each step.
  for (auto it = drag.items.rbegin(); it != drag.items.rend(); ++it)
    files = g_slist_prepend(files, g_file_new_for_path(it->path.c_str()));
  GdkFileList* list = gdk_file_list_new_from_list(files);
  g_slist_free_full(files, g_object_unref);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GDK_TYPE_FILE_LIST);
  // The value takes over the list, so the unset below frees it; the provider has its own copy by
  // then.
  g_value_take_boxed(&value, list);
  GdkContentProvider* provider = gdk_content_provider_new_for_value(&value);
  g_value_unset(&value);
  return provider;
}

GIcon* iconOf(const finderDrag::outItem& item) {
  if (item.kind == "folder") return g_themed_icon_new("folder");
  // Guesses from the name alone, with no content read, so it also works for rows whose file is not
  // on this machine.
  g_autofree char* type = g_content_type_guess(item.name.c_str(), nullptr, 0, nullptr);
  return type ? g_content_type_get_icon(type) : g_themed_icon_new("text-x-generic");
}

void setIcons(GdkDrag* drag, const finderDrag::outDrag& out) {
  GtkWidget* icons = gtk_fixed_new();
  // Seven rows give five images, at offsets 0, 6, 12, 18 and 24 on both axes.
  std::size_t shown = std::min<std::size_t>(out.items.size(), iconsFanned);
  for (std::size_t i = 0; i < shown; ++i) {
    g_autoptr(GIcon) icon = iconOf(out.items[i]);
    GtkWidget* image = gtk_image_new_from_gicon(icon);
    gtk_image_set_pixel_size(GTK_IMAGE(image), iconSize);
    gtk_fixed_put(GTK_FIXED(icons), image, double(iconStep * i), double(iconStep * i));
  }
  gtk_drag_icon_set_child(GTK_DRAG_ICON(gtk_drag_icon_get_for_drag(drag)), icons);
  // Puts the pointer at 16, 16, the middle of the first icon.
  gdk_drag_set_hotspot(drag, iconSize / 2, iconSize / 2);
}

// The page leaves its drag state (also when the shell refused the drag).
void dragEnded(corvidelApp& app) {
  if (app.workspaceReady && app.viewer) callPage(app.viewer, dragEndedScript, nullptr);
}

void finishDrag(corvidelApp& app, GdkDrag* drag, bool success) {
  // Whichever of "dnd-finished" and "cancel" comes first clears outDrag; a later one stops here,
  // so the reference is dropped only once.
  if (app.outDrag != drag) return;
  testHook::report("drag-out-ended", success ? "dropped" : "cancelled");
  gdk_drag_drop_done(drag, success);
  app.outDrag = nullptr;
  dragEnded(app);
  // Must come last: this may free the drag, and with its signal handlers the dragRun.
  g_object_unref(drag);
}

struct dragRun {
  corvidelApp* app;
  std::shared_ptr<promiseRun> promised;  // server rows only
};

void connectDragSignals(GdkDrag* drag, dragRun* run) {
  g_signal_connect_data(
      drag, "drop-performed", G_CALLBACK(+[](GdkDrag*, gpointer data) {
        auto* r = static_cast<dragRun*>(data);
        // From here on promiseWrite starts downloads instead of refusing the read.
        if (r->promised) r->promised->dropped = true;
        testHook::report("drag-out-dropped");
      }),
      run, +[](gpointer data, GClosure*) { delete static_cast<dragRun*>(data); }, GConnectFlags(0));
  g_signal_connect(drag, "dnd-finished", G_CALLBACK(+[](GdkDrag* d, gpointer data) {
                     finishDrag(*static_cast<dragRun*>(data)->app, d, true);
                   }),
                   run);
  g_signal_connect(drag, "cancel", G_CALLBACK(+[](GdkDrag* d, GdkDragCancelReason, gpointer data) {
                     finishDrag(*static_cast<dragRun*>(data)->app, d, false);
                   }),
                   run);
}

bool leftButtonDown(corvidelApp& app, GdkSurface* surface) {
  double x = 0, y = 0;
  GdkModifierType mask = GdkModifierType(0);
  // Asks for the state now, not at the last recorded event, since the button may have been
  // released before the page's request got here. A pointer no longer over the surface counts as
  // released.
  if (!gdk_surface_get_device_position(surface, app.mouseDevice, &x, &y, &mask)) return false;
  return (mask & GDK_BUTTON1_MASK) != 0;
}

gboolean mouseEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
  auto& app = *static_cast<corvidelApp*>(self);
  GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_MOTION_NOTIFY) {
    app.mouseDevice = gdk_event_get_device(event);
    app.mouseSurface = gdk_event_get_surface(event);
  }
  return FALSE;  // seen, never taken
}

}  // namespace

void watchMouse(corvidelApp& app) {
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  // The capture phase shows the events to this controller before the web view can handle and stop
  // them.
  gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
  g_signal_connect(legacy, "event", G_CALLBACK(mouseEvent), &app);
  // The widget takes ownership of the controller, so it is not released here.
  gtk_widget_add_controller(GTK_WIDGET(app.viewer), legacy);
}

void clearOldDragFolders(corvidelApp& app) {
  if (!app.dataFolder.empty()) (void)finderDrag::clearDragFolders(app.dataFolder);
}

void beginFileDrag(corvidelApp& app, const bridgeBody& body) {
  // A refusal must also tell the page, which otherwise would stay in its drag state.
  auto refuse = [&](const char* why) {
    testHook::report("drag-out-refused", why);
    dragEnded(app);
  };
  if (!app.workspaceReady || app.outDrag) return refuse("not ready");
  auto out = finderDrag::outItems(body);
  if (!out) return refuse("items");
  GdkSurface* surface = app.window ? gtk_native_get_surface(GTK_NATIVE(app.window)) : nullptr;
  // The last press or motion must belong to the main window's own surface, because the drag begins
  // from that surface with that device.
  if (!surface || !app.mouseDevice || app.mouseSurface != surface) return refuse("no mouse");
  if (!leftButtonDown(app, surface)) return refuse("button up");

  auto* run = new dragRun{&app, nullptr};
  GdkContentProvider* provider;
  if (out->side == "local") {
    provider = fileListProvider(*out);
  } else {
    // The dragRun and the provider share this one object: the drop signal sets its flag through
    // the first, and promiseWrite reads it through the second.
    run->promised = std::make_shared<promiseRun>();
    run->promised->app = &app;
    run->promised->items = out->items;
    provider = promiseProvider(run->promised);
  }
  // A copy only: the file manager never moves the user's files away.
  GdkDrag* drag = gdk_drag_begin(surface, app.mouseDevice, provider, GDK_ACTION_COPY, 0, 0);
  // The drag holds its own reference to the provider.
  g_object_unref(provider);
  if (!drag) {
    // Without a drag no signal connection owns the dragRun, so this is the one path that deletes
    // it by hand.
    delete run;
    return refuse("no drag");
  }
  // Keeps the reference gdk_drag_begin returned until finishDrag drops it, and is set before the
  // signals are connected because finishDrag ignores a drag that is not this one.
  app.outDrag = drag;
  connectDragSignals(drag, run);
  setIcons(drag, *out);
  testHook::report("drag-out", out->side + " " + std::to_string(out->items.size()));
}

void promiseDone(corvidelApp& app, const bridgeBody& body) {
  // Passes the page's report to app.promised, where startDownloads filed the callback that leads
  // to downloadEnded.
  if (app.promised.report(body)) testHook::report("promise-reported");
}

}  // namespace corvidel::shell
