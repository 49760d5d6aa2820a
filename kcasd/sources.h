// SPDX-License-Identifier: MIT
// A detector's source: what it last read, or why it has nothing to say. A
// source never keeps a value once it loses its device: a detector whose
// sensor is gone must not read as it did before.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backends.h"
#include "config.h"

namespace kcasd {

struct reading {
  std::optional<bool> set;  // the source reads "set"; nullopt: no reading
  std::string why;          // why there is none
};

class source {
 public:
  explicit source(std::string detector) : detector_(std::move(detector)) {}
  virtual ~source() = default;
  source(const source &) = delete;
  source &operator=(const source &) = delete;
  const reading &now() const { return now_; }

 protected:
  void found(const std::string &what, bool set);  // a device (again), with its first reading
  void read(bool set);                            // a later reading
  void lost(const std::string &why);              // no reading any more, or still none
  const std::string &detector() const { return detector_; }

 private:
  std::string detector_;
  reading now_{std::nullopt, "not read yet"};
};

// Where the sources look for their devices.
struct roots {
  std::string dev = "/dev";
  std::string sys = "/sys";
};

// The source of d, started: it has read what it could and watches for more.
std::unique_ptr<source> make_source(const detector_config &d, const backends &b, const roots &r);

}  // namespace kcasd
