#include "features.hpp"

#include "app.hpp"
#include "dispatcher.hpp"

namespace corvidel {

void startFeatures(app&) {
  // Each feature registers its handlers here as it is added.
}

}  // namespace corvidel
