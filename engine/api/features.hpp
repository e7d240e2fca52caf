// Wiring of the features into the dispatcher at start.
#pragma once

namespace corvidel {

struct app;

// Registers every feature's handlers and starts what must run from the
// beginning. Called once, before serving.
void startFeatures(app& a);

}  // namespace corvidel
