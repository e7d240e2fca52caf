#include "preview_window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "corvidel_app.hpp"
#include "quick_look.hpp"
#include "test_hook.hpp"

namespace corvidel::shell {

namespace {

// An image is shown when it fits in this; larger files show their facts.
constexpr gsize imageBytesMost = 32 * 1024 * 1024;
// The start of a text that is shown.
constexpr gsize textBytesShown = 64 * 1024;
constexpr int previewWidth = 720, previewHeight = 540;

struct fileHead {
  std::string bytes;
  bool whole = false;  // the file ended within the bytes read
};

fileHead readHead(int fd, gsize most) {
  fileHead head;
  head.bytes.resize(most + 1);
  gsize have = 0;
  while (have < head.bytes.size()) {
    ssize_t n = ::read(fd, head.bytes.data() + have, head.bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += gsize(n);
  }
  head.whole = have <= most;
  head.bytes.resize(std::min(have, most));
  return head;
}

// Valid UTF-8 without NUL bytes; a character cut at the end of what was
// read does not count against it.
bool looksLikeText(const std::string& bytes, bool whole) {
  if (bytes.find('\0') != std::string::npos) return false;
  const char* end = nullptr;
  if (g_utf8_validate(bytes.data(), gssize(bytes.size()), &end)) return true;
  return !whole && bytes.size() - gsize(end - bytes.data()) < 4;
}

GtkWidget* factsOf(const std::string& name, goffset size, const char* contentType) {
  g_autofree char* sizeText = g_format_size_full(guint64(size), G_FORMAT_SIZE_LONG_FORMAT);
  g_autofree char* type = contentType ? g_content_type_get_description(contentType) : g_strdup("");
  std::string text = name + "\n" + sizeText + "\n" + type;
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  return label;
}

GtkWidget* textOf(const std::string& bytes) {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  const char* end = nullptr;
  g_utf8_validate(bytes.data(), gssize(bytes.size()), &end);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), bytes.data(), int(end - bytes.data()));
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);
  return scrolled;
}

// The preview of the open file: an image, the start of a text, or its name,
// size and type; `kind` says which.
GtkWidget* contentOf(int fd, const std::string& name, const char*& kind) {
  struct stat st {};
  (void)::fstat(fd, &st);
  fileHead head = readHead(fd, imageBytesMost);
  g_autofree char* type = g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.bytes.data()),
                                               std::min<gsize>(head.bytes.size(), 4096), nullptr);
  if (head.whole && type && g_content_type_is_mime_type(type, "image/*")) {
    g_autoptr(GBytes) bytes = g_bytes_new(head.bytes.data(), head.bytes.size());
    if (GdkTexture* texture = gdk_texture_new_from_bytes(bytes, nullptr)) {
      GtkWidget* picture = gtk_picture_new_for_paintable(GDK_PAINTABLE(texture));
      g_object_unref(texture);
      kind = "image";
      return picture;
    }
  }
  std::string start = head.bytes.substr(0, textBytesShown);
  if (looksLikeText(start, head.whole && head.bytes.size() <= textBytesShown)) {
    kind = "text";
    return textOf(start);
  }
  kind = "facts";
  return factsOf(name, st.st_size, type);
}

gboolean previewClosed(GtkWindow* window, gpointer self) {
  auto& app = *static_cast<corvidelApp*>(self);
  app.quickLookItem.reset();
  gtk_window_set_child(window, nullptr);
  testHook::report("preview-closed");
  return FALSE;  // hidden, kept for the next preview
}

GtkWindow* previewWindow(corvidelApp& app) {
  if (app.preview) return app.preview;
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_default_size(window, previewWidth, previewHeight);
  gtk_window_set_hide_on_close(window, TRUE);
  if (app.window) gtk_window_set_transient_for(window, app.window);
  g_signal_connect(window, "close-request", G_CALLBACK(previewClosed), &app);
  // Escape and Space close it, as they end a quick look.
  GtkEventController* keys = gtk_shortcut_controller_new();
  GtkShortcutAction* close = gtk_named_action_new("window.close");
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_alternative_trigger_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                                                   gtk_keyval_trigger_new(GDK_KEY_space, GdkModifierType(0))),
                       close));
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
  app.preview = window;
  return window;
}

}  // namespace

void showPreview(corvidelApp& app, const std::string& path) {
  int fd = openPreviewed(path);
  if (fd < 0) return;
  g_autofree char* name = g_path_get_basename(path.c_str());
  const char* kind = "";
  GtkWidget* content = contentOf(fd, name, kind);
  ::close(fd);
  app.quickLookItem = path;
  GtkWindow* window = previewWindow(app);
  gtk_window_set_title(window, name);
  // A second file replaces the first in the open window.
  gtk_window_set_child(window, content);
  testHook::report("preview", std::string(kind) + " " + name);
  gtk_window_present(window);
}

}  // namespace corvidel::shell
