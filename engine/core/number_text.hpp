// Numbers in the words of limit messages: "100,000" and "20 GiB".
#pragma once

#include <cstdint>
#include <string>

namespace corvidel {

// The decimal text with "," between groups of three digits from the right.
std::string groupDigits(std::uint64_t n);
// "N GiB" for a whole number of GiB (1 or more), else "N MiB" for a whole
// number of MiB, else "N bytes".
std::string describeBytes(std::uint64_t n);

}  // namespace corvidel
