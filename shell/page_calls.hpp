// Calls of the page's functions on `window`: a fixed function body run in
// the page's main frame and its own script world, the values passed as
// named arguments and never spliced into the text. WebKitGTK passes strings
// and numbers as arguments but refuses Booleans and lists: those travel as
// one JSON text, which the body parses.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvidel::shell {

class pageArguments {
 public:
  pageArguments();
  ~pageArguments();
  pageArguments(const pageArguments&) = delete;
  pageArguments& operator=(const pageArguments&) = delete;

  pageArguments& text(const char* name, std::string_view value);
  pageArguments& number(const char* name, double value);
  // A Boolean, a list or an object, as its JSON text.
  pageArguments& json(const char* name, const std::string& value);
  // The arguments as WebKit takes them; the record is empty afterwards.
  GVariant* take();

 private:
  GVariantDict dict_;
  bool used_ = false;
};

// What the page answered: the call's value, or none when the call failed
// (a script error, a page that went away).
using pageAnswer = std::function<void(JSCValue* value)>;

// Runs `body` in the page of `view`; `arguments` may be null (no arguments).
// Without `done` nothing waits for the answer.
void callPage(WebKitWebView* view, const char* body, GVariant* arguments, pageAnswer done = {});

}  // namespace corvidel::shell
