// Holds a read of one file in mid-flight, for tests that kill a process in
// the middle of its work without guessing at timing: a fanotify permission
// mark on the file makes every read of it wait for our answer. Reads are
// let through while `holdNow` says no; the first read it says yes to is
// held until `release`, the end of the hold, or the death of the reader.
// Needs root (CAP_SYS_ADMIN); `available` tells.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvidel::testing {

class readHold {
 public:
  // `holdNow` is asked at each read of `path`, with the number of reads
  // before it; the reader waits meanwhile, so the disk stands still.
  readHold(const std::string& path, std::function<bool(int reads)> holdNow);
  ~readHold();
  readHold(const readHold&) = delete;
  readHold& operator=(const readHold&) = delete;

  bool available() const { return fd_ >= 0; }
  // Waits until a read is held; false when none was within the limit.
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The reads seen so far (the held one included).
  int reads() const { return reads_; }
  // Lets the held read and every later one through.
  void release();

 private:
  void run();
  int fd_ = -1;
  int stop_ = -1;  // an eventfd that ends the listener
  std::function<bool(int)> holdNow_;
  std::atomic<int> reads_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int heldFd_ = -1;  // the held event's descriptor, answered at release
  bool released_ = false;
  std::thread listener_;
};

}  // namespace corvidel::testing
