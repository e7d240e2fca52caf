/*
 * Lets the user save downloads that come from the app's own view and have an allowed address, and
 * cancels the others. downloadStarted makes that choice and connects the remaining handlers to the
 * accepted download. decideDestination then shows the dialog and returns before there is an
 * answer; saveAnswered later sets the destination or cancels.
 */
#include "page_downloads.hpp"

#include <string>

#include "corvidel_app.hpp"
#include "test_hook.hpp"
#include "web_policy.hpp"

namespace corvidel::shell {

namespace {

constexpr const char* saveLabel = "Save";

corvidelApp& of(gpointer self) { return *static_cast<corvidelApp*>(self); }

// Holds one reference to the download, so that it lives while the dialog is open, and the
// chooser's first reference. saveAnswered releases both.
struct saveRun {
  WebKitDownload* download;
  GtkFileChooserNative* chooser;
};

// A dismissed dialog and a chosen place without a local path are treated alike: path stays null
// and the download is cancelled. One of the two calls must be made, because the download is
// waiting for its destination.
void saveAnswered(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* run = static_cast<saveRun*>(data);
  g_autoptr(GFile) file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
  g_autofree char* path = file ? g_file_get_path(file) : nullptr;
  if (path) {
    // The chooser asked before it accepted a name that is taken.
    webkit_download_set_allow_overwrite(run->download, TRUE);
    // Set after overwriting has been allowed, since the destination may name an existing file.
    webkit_download_set_destination(run->download, path);
  } else {
    webkit_download_cancel(run->download);
  }
  g_object_unref(run->download);
  g_object_unref(run->chooser);
  delete run;
}

// A suggested "a/b.csv" is offered as "b.csv"; a null or empty suggestion becomes "download".
gboolean decideDestination(WebKitDownload* download, char* suggested, gpointer self) {
  auto& app = of(self);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, app.window, GTK_FILE_CHOOSER_ACTION_SAVE, saveLabel, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The page's name for the file, never a path of its own.
  g_autofree char* name = suggested && *suggested ? g_path_get_basename(suggested) : g_strdup("download");
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
  auto* run = new saveRun{WEBKIT_DOWNLOAD(g_object_ref(download)), chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(saveAnswered), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  testHook::fileChooserShown(chooser, std::string("accept=") + saveLabel + " multiple=0 action=save name=" + name);
  // The destination follows once the user has answered.
  return TRUE;
}

void downloadFinished(WebKitDownload* download, gpointer) {
  const char* path = webkit_download_get_destination(download);
  testHook::report("download-saved", path ? path : "");
}

void downloadFailed(WebKitDownload*, GError* error, gpointer) {
  // WebKit also reports a cancelled download as failed, so dismissing the dialog ends up here.
  testHook::report("download-failed", error ? error->message : "");
}

void downloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
  auto& app = of(self);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  const char* page = app.viewer ? webkit_web_view_get_uri(app.viewer) : nullptr;
  // A download without a view, or from another one, is refused before its address is looked at.
  // The handlers below are not connected yet, so the refusal gives one report.
  if (!app.viewer || webkit_download_get_web_view(download) != app.viewer ||
      !downloadAllowed(uri ? uri : "", page ? page : "", app.port)) {
    webkit_download_cancel(download);
    testHook::report("download-refused");
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), &app);
  g_signal_connect(download, "finished", G_CALLBACK(downloadFinished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), nullptr);
}

}  // namespace

void watchDownloads(corvidelApp& app, WebKitNetworkSession* session) {
  g_signal_connect(session, "download-started", G_CALLBACK(downloadStarted), &app);
}

}  // namespace corvidel::shell
