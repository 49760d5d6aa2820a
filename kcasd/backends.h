// SPDX-License-Identifier: MIT
// What the sources open: an evdev device and a GPIO line. The service uses
// libevdev and libgpiod (devices.cpp); a test gives devices of its own
// behind the same calls, as a machine without /dev/uinput or gpio-sim has
// no other way to make one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config.h"

namespace kcasd {

// An opened evdev device.
class input_device {
 public:
  virtual ~input_device() = default;
  virtual std::string name() const = 0;
  virtual std::string phys() const = 0;
  virtual bool has_switch(unsigned code) const = 0;
  // The switch's value as last read (EVIOCGSW at open, then the events).
  virtual bool switch_set(unsigned code) const = 0;
  // Polled for input; read_ready() is called when it is readable.
  virtual int fd() const = 0;
  // Takes in what the device has sent; false, with why, once it is gone or unreadable.
  virtual bool read_ready(std::string &why) = 0;
};

// A GPIO line requested for edge events on both edges.
class gpio_line {
 public:
  virtual ~gpio_line() = default;
  virtual bool active() const = 0;
  virtual int fd() const = 0;
  virtual bool read_ready(std::string &why) = 0;
};

struct backends {
  // The evdev device at path, or null with why.
  std::function<std::unique_ptr<input_device>(const std::string &path, std::string &why)>
      open_input;
  // The line of the chip at path, if the chip's label and the line's name are
  // those of wanted; else null with why.
  std::function<std::unique_ptr<gpio_line>(const std::string &path, const gpio_settings &wanted,
                                           std::string &why)>
      open_gpio;
};

// libevdev and libgpiod on the kernel's devices.
backends kernel_backends();

}  // namespace kcasd
