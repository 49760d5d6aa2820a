// SPDX-License-Identifier: MIT
// The kernel's devices: evdev through libevdev, GPIO lines through libgpiod.
//
// libgpiod changed its whole API between 1.x (Debian 12: 1.6) and 2.x
// (Debian 13: 2.1). Both are used here, chosen at build time by the
// library's version (KCASD_LIBGPIOD_V2), each in one small class: the rest
// of the service sees only gpio_line.
#include <fcntl.h>
#include <glib.h>
#include <gpiod.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "backends.h"

namespace kcasd {
namespace {

// Opens the kernel's evdev devices and GPIO lines and hands them out as input_device and
// gpio_line. kernel_backends gives out open_evdev and the open_line built for the libgpiod in use;
// both return an object that owns what was opened, or null with the reason in why. Each object
// answers from the last state it took in, so a caller polls fd(), calls read_ready() when it is
// readable and then asks for the state. read_ready drains what is waiting without blocking and
// returns false, with why, when reading fails.
constexpr char consumer[] = "kcasd";

std::string errno_text(int e) {
  return g_strerror(e);
}

// Owns both fd and dev from construction on. libevdev_free leaves the descriptor open, so the
// destructor closes it afterwards; a copy would free both twice, hence the deleted copies.
class evdev_device : public input_device {
 public:
  evdev_device(int fd, libevdev *dev) : fd_(fd), dev_(dev) {}
  ~evdev_device() override {
    libevdev_free(dev_);
    close(fd_);
  }
  evdev_device(const evdev_device &) = delete;
  evdev_device &operator=(const evdev_device &) = delete;

  std::string name() const override { return text(libevdev_get_name(dev_)); }
  std::string phys() const override { return text(libevdev_get_phys(dev_)); }
  bool has_switch(unsigned code) const override {
    return libevdev_has_event_code(dev_, EV_SW, code) != 0;
  }
  bool switch_set(unsigned code) const override {
    return libevdev_get_event_value(dev_, EV_SW, code) != 0;
  }
  int fd() const override { return fd_; }

  // Relies on the O_NONBLOCK of open_evdev: -EAGAIN is what ends the loop, and a blocking
  // descriptor would hang here once the queue is empty. ev is dropped because switch_set asks
  // libevdev for the value.
  bool read_ready(std::string &why) override {
    // libevdev keeps every code's value; a dropped report is resynced from
    // the kernel's state (EVIOCGSW) in sync mode.
    unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
    for (;;) {
      input_event ev{};
      const int rc = libevdev_next_event(dev_, flags, &ev);
      // SYNC reports a dropped report first and then each difference. SUCCESS, SYNC, SYNC, -EAGAIN
      // (differences done, back to normal), -EAGAIN (queue empty) ends in true.
      if (rc == LIBEVDEV_READ_STATUS_SYNC) {
        flags = LIBEVDEV_READ_FLAG_SYNC;
      } else if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
        continue;
      } else if (rc == -EAGAIN) {
        if (flags == LIBEVDEV_READ_FLAG_SYNC) {
          flags = LIBEVDEV_READ_FLAG_NORMAL;
          continue;
        }
        return true;
      } else {
        why = "read: " + errno_text(-rc);
        return false;
      }
    }
  }

 private:
  static std::string text(const char *s) { return s ? s : ""; }
  int fd_;
  libevdev *dev_;
};

std::unique_ptr<input_device> open_evdev(const std::string &path, std::string &why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + errno_text(errno);
    return nullptr;
  }
  libevdev *dev = nullptr;
  // The descriptor is this function's until evdev_device takes it, so a failure has to close it.
  // The cause is in rc as a negative errno, not in errno.
  if (const int rc = libevdev_new_from_fd(fd, &dev); rc < 0) {
    why = path + ": not an input device: " + errno_text(-rc);
    close(fd);
    return nullptr;
  }
  return std::make_unique<evdev_device>(fd, dev);
}

#ifdef KCASD_LIBGPIOD_V2

class gpiod_line_v2 : public gpio_line {
 public:
  gpiod_line_v2(gpiod_chip *chip, gpiod_line_request *req, unsigned offset)
      : chip_(chip), req_(req), offset_(offset), events_(gpiod_edge_event_buffer_new(16)) {
    // Read after the request is in force: an edge arriving in between is queued as well, so
    // read_ready still ends at the latest value.
    active_ = gpiod_line_request_get_value(req_, offset_) == GPIOD_LINE_VALUE_ACTIVE;
  }
  ~gpiod_line_v2() override {
    gpiod_edge_event_buffer_free(events_);
    gpiod_line_request_release(req_);
    gpiod_chip_close(chip_);
  }
  gpiod_line_v2(const gpiod_line_v2 &) = delete;
  gpiod_line_v2 &operator=(const gpiod_line_v2 &) = delete;

  bool active() const override { return active_; }
  int fd() const override { return gpiod_line_request_get_fd(req_); }
  bool read_ready(std::string &why) override {
    for (;;) {
      // The timeout of 0 asks without waiting, as a read with nothing queued would block. 20
      // waiting events take rounds of 16 and 4, and a third that finds none.
      const int ready = gpiod_line_request_wait_edge_events(req_, 0);
      if (ready == 0) return true;
      const int n = ready < 0 ? -1 : gpiod_line_request_read_edge_events(req_, events_, 16);
      if (n < 0) {
        why = "read: " + errno_text(errno);
        return false;
      }
      // The events come oldest first, so the last one decides: rising, falling, rising leaves
      // active_ true.
      for (int i = 0; i < n; ++i)
        active_ = gpiod_edge_event_get_event_type(gpiod_edge_event_buffer_get_event(
                      events_, static_cast<unsigned long>(i))) == GPIOD_EDGE_EVENT_RISING_EDGE;
    }
  }

 private:
  gpiod_chip *chip_;
  gpiod_line_request *req_;
  unsigned offset_;
  gpiod_edge_event_buffer *events_;
  bool active_ = false;
};

// Requests one line as an input with both edges, or returns null. The settings and configs only
// describe the request and are freed on success and failure alike; the caller owns the result.
gpiod_line_request *request_v2(gpiod_chip *chip, unsigned offset) {
  gpiod_line_settings *settings = gpiod_line_settings_new();
  gpiod_line_config *line_config = gpiod_line_config_new();
  gpiod_request_config *request_config = gpiod_request_config_new();
  gpiod_line_request *req = nullptr;
  if (settings && line_config && request_config) {
    gpiod_line_settings_set_direction(settings, GPIOD_LINE_DIRECTION_INPUT);
    gpiod_line_settings_set_edge_detection(settings, GPIOD_LINE_EDGE_BOTH);
    gpiod_request_config_set_consumer(request_config, consumer);
    if (gpiod_line_config_add_line_settings(line_config, &offset, 1, settings) == 0)
      req = gpiod_chip_request_lines(chip, request_config, line_config);
  }
  gpiod_request_config_free(request_config);
  gpiod_line_config_free(line_config);
  gpiod_line_settings_free(settings);
  return req;
}

std::unique_ptr<gpio_line> open_line(const std::string &path, const gpio_settings &wanted,
                                     std::string &why) {
  gpiod_chip *chip = gpiod_chip_open(path.c_str());
  if (!chip) {
    why = path + ": " + errno_text(errno);
    return nullptr;
  }
  gpiod_chip_info *info = gpiod_chip_get_info(chip);
  // The label is memory of info, so it must be compared before info is freed.
  const bool ours = info && wanted.chip_label == gpiod_chip_info_get_label(info);
  gpiod_chip_info_free(info);
  // -1 stands for another chip as well as for an unknown name, so the message below tests ours
  // first.
  const int offset =
      ours ? gpiod_chip_get_line_offset_from_name(chip, wanted.line_name.c_str()) : -1;
  gpiod_line_request *req = offset < 0 ? nullptr : request_v2(chip, static_cast<unsigned>(offset));
  if (!req) {
    why = !ours        ? path + ": another chip's label"
          : offset < 0 ? path + ": no line named " + wanted.line_name
                       : path + ": line " + wanted.line_name + " not granted: " + errno_text(errno);
    gpiod_chip_close(chip);
    return nullptr;
  }
  return std::make_unique<gpiod_line_v2>(chip, req, static_cast<unsigned>(offset));
}

#else  // libgpiod 1.x

// The 1.x counterpart, draining events in the same way. line_ belongs to the chip, so it is
// released but not freed, and that before the chip is closed.
class gpiod_line_v1 : public gpio_line {
 public:
  gpiod_line_v1(gpiod_chip *chip, gpiod_line *line) : chip_(chip), line_(line) {
    active_ = gpiod_line_get_value(line_) == 1;
  }
  ~gpiod_line_v1() override {
    gpiod_line_release(line_);
    gpiod_chip_close(chip_);
  }
  gpiod_line_v1(const gpiod_line_v1 &) = delete;
  gpiod_line_v1 &operator=(const gpiod_line_v1 &) = delete;

  bool active() const override { return active_; }
  int fd() const override { return gpiod_line_event_get_fd(line_); }
  bool read_ready(std::string &why) override {
    const timespec now{0, 0};
    for (;;) {
      const int ready = gpiod_line_event_wait(line_, &now);
      if (ready == 0) return true;
      std::array<gpiod_line_event, 16> events{};
      const int n = ready < 0 ? -1
                              : gpiod_line_event_read_multiple(
                                    line_, events.data(), static_cast<unsigned>(events.size()));
      if (n < 0) {
        why = "read: " + errno_text(errno);
        return false;
      }
      for (int i = 0; i < n; ++i)
        active_ = events[static_cast<std::size_t>(i)].event_type == GPIOD_LINE_EVENT_RISING_EDGE;
    }
  }

 private:
  gpiod_chip *chip_;
  gpiod_line *line_;
  bool active_ = false;
};

std::unique_ptr<gpio_line> open_line(const std::string &path, const gpio_settings &wanted,
                                     std::string &why) {
  gpiod_chip *chip = gpiod_chip_open(path.c_str());
  if (!chip) {
    why = path + ": " + errno_text(errno);
    return nullptr;
  }
  const bool ours = wanted.chip_label == gpiod_chip_label(chip);
  gpiod_line *line = ours ? gpiod_chip_find_line(chip, wanted.line_name.c_str()) : nullptr;
  // The && keeps a null line from being requested. When the line is not granted the chip is closed
  // below; otherwise gpiod_line_v1 takes it over.
  const bool granted = line && gpiod_line_request_both_edges_events(line, consumer) == 0;
  if (!granted) {
    why = !ours   ? path + ": another chip's label"
          : !line ? path + ": no line named " + wanted.line_name
                  : path + ": line " + wanted.line_name + " not granted: " + errno_text(errno);
    gpiod_chip_close(chip);
    return nullptr;
  }
  return std::make_unique<gpiod_line_v1>(chip, line);
}

#endif

}  // namespace

// Both builds name their function open_line, so the two signatures must stay alike and fit
// open_gpio.
backends kernel_backends() {
  return backends{open_evdev, open_line};
}

}  // namespace kcasd
