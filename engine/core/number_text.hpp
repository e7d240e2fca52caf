// Numbers in the words of limit messages: "100,000" and "20 GiB"; sizes as
// the page shows them: "1.5 KB".
#pragma once

#include <cstdint>
#include <string>

namespace corvidel {

// The decimal text with "," between groups of three digits from the right.
std::string groupDigits(std::uint64_t n);
// "N GiB" for a whole number of GiB (1 or more), else "N MiB" for a whole
// number of MiB, else "N bytes".
std::string describeBytes(std::uint64_t n);
// A size as the page writes one, so that a problem's figures read like the
// panels' sizes: below 1024 the count and " B", else one decimal and KB, MB,
// GB or TB (steps of 1024; TB is the last unit).
std::string describeSize(std::uint64_t n);

}  // namespace corvidel
