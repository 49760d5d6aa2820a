// SPDX-License-Identifier: MIT
// Turns a deadlock into a failed test: when the bound passes before the
// watchdog is destroyed, it prints the stacks of all threads of the process
// (through gdb when there is one) and aborts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace reliability {

class watchdog {
 public:
  watchdog(std::chrono::seconds bound, std::string what);
  ~watchdog();
  watchdog(const watchdog &) = delete;
  watchdog &operator=(const watchdog &) = delete;

 private:
  void watch(std::chrono::seconds bound) noexcept;

  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

// Prints the stacks of every thread of this process to stderr.
void dump_all_stacks() noexcept;

}  // namespace reliability
