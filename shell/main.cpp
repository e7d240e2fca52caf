// The desktop program: one window that shows the engine's page.
#include "corvidel_app.hpp"

int main(int argc, char** argv) {
  // The one application record lives for the whole process; every callback
  // of the event loop reaches it.
  static corvidel::shell::corvidelApp app;
  return app.run(argc, argv);
}
