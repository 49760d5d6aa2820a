// SPDX-License-Identifier: MIT
// Input devices and GPIO chips for kcasd on a machine that can make neither
// (no /dev/uinput, no gpio-sim): a FIFO in the device folder whose first
// record says what the kernel's ioctls would (name, phys, switches; label,
// line) and whose further records are what the device's fd would deliver
// (struct input_event; a line's level). The writer's end closing is the
// device going away, as an unplugged device's fd fails.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <string>

#include "backends.h"

namespace kfake {

struct input_header {
  char name[64];
  char phys[64];
  uint32_t switches;  // bit n: has switch code n
  uint32_t values;    // bit n: switch n is set
};

struct gpio_header {
  char label[32];
  char line[32];  // the chip's one line
  uint32_t active;
};

struct gpio_event {
  uint32_t active;
};

// kcasd's backends over such FIFOs.
kcasd::backends fake_backends();

// The device side, for a test: made in place at path (atomically, by a
// rename), removed by unplug() or at destruction.
class fifo_device {
 public:
  // header: the first record's bytes.
  fifo_device(std::string path, const std::string &header);
  ~fifo_device() { unplug(); }
  fifo_device(const fifo_device &) = delete;
  fifo_device &operator=(const fifo_device &) = delete;
  // Writes a record, waiting while the pipe is full (the reader is behind);
  // false if the device is unplugged or the reader never drains it.
  bool write(const void *record, std::size_t size);
  void unplug();
  const std::string &path() const { return path_; }
  // Called while a write waits for room, e.g. to read what the service logs.
  void while_full(std::function<void()> f) { while_full_ = std::move(f); }

 private:
  std::string path_;
  int fd_ = -1;
  std::function<void()> while_full_;
};

// An input device with one switch (code, at value set).
class fake_input : public fifo_device {
 public:
  fake_input(const std::string &path, const std::string &name, const std::string &phys,
             unsigned code, bool set);
  // One change: EV_SW and SYN_REPORT in one write, as the kernel delivers a report.
  bool set(bool value);

 private:
  static std::string header(const std::string &name, const std::string &phys, unsigned code,
                            bool set);
  unsigned code_;
};

class fake_gpio_chip : public fifo_device {
 public:
  fake_gpio_chip(const std::string &path, const std::string &label, const std::string &line,
                 bool active);
  bool set(bool active);

 private:
  static std::string header(const std::string &label, const std::string &line, bool active);
};

}  // namespace kfake
