#include "askpass.hpp"

namespace corvidel {

int askpassMain(const std::vector<std::string>&) {
  // No password socket exists yet, so there is never an answer to give:
  // ssh then treats the prompt as refused.
  return 1;
}

}  // namespace corvidel
