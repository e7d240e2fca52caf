#include "features.hpp"

#include "app.hpp"
#include "browse.hpp"
#include "dispatcher.hpp"
#include "new_folder.hpp"
#include "settings.hpp"

namespace corvidel {

void startFeatures(app&) {
  // Each feature registers its handlers here as it is added.

  // This computer: listing, new folders and the default local folder.
  setActionHandler("local", localListingRequest);
  setActionHandler("mkdir-local", mkdirLocalRequest);
  setActionHandler("default-local-path", defaultLocalPathRequest);
  setActionHandler("set-default-local-path", defaultLocalPathRequest);
}

}  // namespace corvidel
