// A stream over fixed bytes that hands them out a few at a time, the way a
// network splits what a server sent; writes are taken and dropped. Header
// only: the fuzz target builds it without the test library.
#pragma once

#include <algorithm>
#include <string>

#include "net/net.hpp"

namespace corvidel::testing {

class memoryStream final : public netStream {
 public:
  explicit memoryStream(std::string bytes, std::size_t piece = 7) : bytes_(std::move(bytes)), piece_(piece) {}
  fallible<std::size_t> read(char* buffer, std::size_t n) override {
    std::size_t k = std::min({n, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, k, buffer);
    at_ += k;
    return k;
  }
  std::optional<error> write(std::string_view) override { return std::nullopt; }
  void setReadDeadline(netDeadline) override {}
  void setWriteDeadline(netDeadline) override {}
  void watch(const context*) override {}
  void close() override {}
  bool closed() const override { return false; }

 private:
  std::string bytes_;
  std::size_t piece_, at_ = 0;
};

}  // namespace corvidel::testing
