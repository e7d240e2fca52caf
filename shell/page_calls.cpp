/*
 * Packs named values into a dictionary and runs a script body in the page with them. A caller
 * fills pageArguments, calls take once and hands the result to callPage, whose answer comes later
 * through the main loop, or at once when there is no view.
 */
#include "page_calls.hpp"

namespace corvidel::shell {

pageArguments::pageArguments() { g_variant_dict_init(&dict_, nullptr); }

pageArguments::~pageArguments() {
  // After take the dictionary has already been ended and must not be cleared again.
  if (!used_) g_variant_dict_clear(&dict_);
}

pageArguments& pageArguments::text(const char* name, std::string_view value) {
  // A string_view need not end in NUL, which GLib expects.
  std::string copy(value);
  g_variant_dict_insert_value(&dict_, name, g_variant_new_string(copy.c_str()));
  return *this;
}

pageArguments& pageArguments::number(const char* name, double value) {
  g_variant_dict_insert_value(&dict_, name, g_variant_new_double(value));
  return *this;
}

pageArguments& pageArguments::json(const char* name, const std::string& value) { return text(name, value); }

GVariant* pageArguments::take() {
  used_ = true;
  return g_variant_dict_end(&dict_);
}

namespace {

void answered(GObject* view, GAsyncResult* result, gpointer data) {
  // The answer was put on the heap for this one call and is deleted here. Its value is null on an
  // error and is released on return, so a callback that keeps it needs its own reference.
  auto* done = static_cast<pageAnswer*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  (*done)(value);
  delete done;
}

}  // namespace

void callPage(WebKitWebView* view, const char* body, GVariant* arguments, pageAnswer done) {
  if (!view) {
    // Sinking first turns a floating variant into an owned one, so the unref frees it.
    if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
    if (done) done(nullptr);
    return;
  }
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr,
                                                 done ? answered : nullptr,
                                                 done ? new pageAnswer(std::move(done)) : nullptr);
}

}  // namespace corvidel::shell
