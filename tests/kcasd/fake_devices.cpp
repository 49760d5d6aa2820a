// SPDX-License-Identifier: MIT
#include "fake_devices.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kfake {
namespace {

// Opens the FIFO at path and reads its header; -1 with why if it is no device.
int open_fifo(const std::string &path, void *header, std::size_t size, std::string &why) {
  // A FIFO opened for reading with O_NONBLOCK opens at once even with no writer. The read below
  // then gives 0 bytes, so a FIFO left without its device side is refused instead of blocking the
  // service.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + g_strerror(errno);
    return -1;
  }
  // This read takes the header out of the pipe, so what later reads on the same fd return starts
  // at the first event record. A short read, 0 bytes or EAGAIN counts as no header.
  if (read(fd, header, size) != static_cast<ssize_t>(size)) {
    why = path + ": no device header";
    close(fd);
    return -1;
  }
  return fd;
}

// Reads whole records until the pipe is empty; false when the writer is gone.
template <typename Record, typename Apply>
bool drain(int fd, std::string &why, Apply apply) {
  for (;;) {
    // The buffer is a whole number of records, so a full read ends on a record boundary: with a
    // 24-byte input_event it is 1536 bytes, or 32 two-event reports.
    std::array<Record, 64> records{};
    const ssize_t n = read(fd, records.data(), sizeof records);
    // EAGAIN means the pipe is empty but a writer still holds it open, so the device is present
    // and has nothing more to say.
    if (n < 0 && errno == EAGAIN) return true;
    // Zero bytes come once every writer has closed and the buffered data is used up, so changes
    // written just before an unplug are still applied.
    if (n <= 0) {
      why = n == 0 ? "the device went away" : std::string("read: ") + g_strerror(errno);
      return false;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(Record); ++i)
      apply(records[i]);
  }
}

// Takes ownership of fd and keeps the header as its live state: events rewrite the bits in values,
// while name, phys and switches stay as first read. Copying is deleted because two objects would
// close the same fd.
class input : public kcasd::input_device {
 public:
  input(int fd, const input_header &h) : fd_(fd), h_(h) {}
  ~input() override { close(fd_); }
  input(const input &) = delete;
  input &operator=(const input &) = delete;
  std::string name() const override { return h_.name; }
  std::string phys() const override { return h_.phys; }
  // The bound comes first because shifting a 32-bit value by 32 or more is undefined; such codes
  // read as absent.
  bool has_switch(unsigned code) const override { return code < 32 && (h_.switches >> code) & 1; }
  bool switch_set(unsigned code) const override { return code < 32 && (h_.values >> code) & 1; }
  int fd() const override { return fd_; }
  bool read_ready(std::string &why) override {
    return drain<input_event>(fd_, why, [this](const input_event &ev) {
      // The SYN_REPORT that ends each report is skipped here, as is a switch code that has no bit
      // in values.
      if (ev.type != EV_SW || ev.code >= 32) return;
      const uint32_t bit = 1u << ev.code;
      // For code 16, bit is 0x10000: value 1 turns values 0 into 0x10000, and value 0 turns it
      // back without touching other switches.
      h_.values = ev.value ? (h_.values | bit) : (h_.values & ~bit);
    });
  }

 private:
  int fd_;
  input_header h_;
};

// Owns fd like the input device, but a single bool is its whole state: the header gives the first
// level and each event replaces it, so after a drain the last record written wins.
class line : public kcasd::gpio_line {
 public:
  line(int fd, const gpio_header &h) : fd_(fd), active_(h.active != 0) {}
  ~line() override { close(fd_); }
  line(const line &) = delete;
  line &operator=(const line &) = delete;
  bool active() const override { return active_; }
  int fd() const override { return fd_; }
  bool read_ready(std::string &why) override {
    return drain<gpio_event>(fd_, why, [this](const gpio_event &ev) { active_ = ev.active != 0; });
  }

 private:
  int fd_;
  bool active_;
};

std::unique_ptr<kcasd::input_device> open_input(const std::string &path, std::string &why) {
  input_header h{};
  const int fd = open_fifo(path, &h, sizeof h, why);
  if (fd < 0) return nullptr;
  // The bytes come from a pipe and need not hold a terminator; name() and phys() build strings
  // from these arrays and would read past them without one.
  h.name[sizeof h.name - 1] = h.phys[sizeof h.phys - 1] = '\0';
  return std::make_unique<input>(fd, h);
}

std::unique_ptr<kcasd::gpio_line> open_gpio(const std::string &path,
                                            const kcasd::gpio_settings &wanted, std::string &why) {
  gpio_header h{};
  const int fd = open_fifo(path, &h, sizeof h, why);
  if (fd < 0) return nullptr;
  h.label[sizeof h.label - 1] = h.line[sizeof h.line - 1] = '\0';
  // Both label and line must match exactly. If both differ, the message names the chip's label.
  if (wanted.chip_label != h.label || wanted.line_name != h.line) {
    why = path + (wanted.chip_label != h.label ? ": another chip's label" : ": no such line");
    // No line object exists yet to own the fd, so a refusal has to close it here.
    close(fd);
    return nullptr;
  }
  return std::make_unique<line>(fd, h);
}

void copy(char *to, std::size_t size, const std::string &from) {
  // Truncates to size - 1 characters and always terminates: a 64-byte name field keeps at most 63,
  // so a longer name in a test would no longer match its configuration.
  g_strlcpy(to, from.c_str(), size);
}

}  // namespace

kcasd::backends fake_backends() {
  return kcasd::backends{open_input, open_gpio};
}

fifo_device::fifo_device(std::string path, const std::string &header) : path_(std::move(path)) {
  // Made under another name and renamed into place, header written: the
  // service sees a whole device or none, as with a kernel's device node.
  const std::string making = path_ + ".making";
  // Clears a leftover from an earlier attempt, since mkfifo fails on a name that exists.
  unlink(making.c_str());
  if (mkfifo(making.c_str(), 0600) != 0) {
    std::fprintf(stderr, "mkfifo %s: %s\n", making.c_str(), g_strerror(errno));
    return;
  }
  // Opening for write alone with O_NONBLOCK fails while no reader has the FIFO open; O_RDWR
  // succeeds on Linux. Holding both ends also keeps the header buffered until the service opens
  // the path, and keeps a write from failing with EPIPE after the service closes its end.
  fd_ = open(making.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ >= 0 &&
      ::write(fd_, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
      rename(making.c_str(), path_.c_str()) == 0)
    return;
  std::fprintf(stderr, "making %s: %s\n", path_.c_str(), g_strerror(errno));
  unplug();
}

bool fifo_device::write(const void *record, std::size_t size) {
  // Room comes when the service reads; 3000 waits of 10 ms: it has stopped.
  for (int waits = 0; fd_ >= 0 && waits < 3000; ++waits) {
    // Linux writes up to 4096 bytes to a pipe whole or not at all, so a small record is never
    // split and a full pipe shows as EAGAIN.
    if (::write(fd_, record, size) == static_cast<ssize_t>(size)) return true;
    if (errno != EAGAIN) return false;
    if (while_full_) while_full_();
    pollfd p{fd_, POLLOUT, 0};
    // Returns early when room appears. The 10 ms limit lets the callback run again meanwhile, and
    // bounds the whole wait to about 30 s.
    poll(&p, 1, 10);
  }
  return false;
}

void fifo_device::unplug() {
  // Makes a second call harmless: the destructor runs this after an explicit unplug(), and must
  // not unlink a new device made at the same path.
  if (fd_ < 0) return;
  // The path goes before the fd closes, so a reader that sees the end of the pipe and looks again
  // no longer finds this device.
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

template <typename T>
std::string bytes(const T &t) {
  // Copies the object's raw memory, so T must be a plain struct without pointers, and reader and
  // writer must share its layout.
  return std::string(reinterpret_cast<const char *>(&t), sizeof t);
}

std::string fake_input::header(const std::string &name, const std::string &phys, unsigned code,
                               bool set) {
  input_header h{};
  copy(h.name, sizeof h.name, name);
  copy(h.phys, sizeof h.phys, phys);
  // code must be below 32. Code 16 gives switches 0x10000, with values the same if set and 0 if
  // not.
  h.switches = 1u << code;
  h.values = set ? 1u << code : 0;
  return bytes(h);
}

// header() is static, so it can run here before the base class or code_ is initialised.
fake_input::fake_input(const std::string &path, const std::string &name, const std::string &phys,
                       unsigned code, bool set)
    : fifo_device(path, header(name, phys, code, set)), code_(code) {}

bool fake_input::set(bool value) {
  // By member: where time_t has 64 bits on a 32-bit target, the event has
  // no struct timeval, and an initializer by position lands elsewhere.
  std::array<input_event, 2> report{};
  report[0].type = EV_SW;
  report[0].code = static_cast<uint16_t>(code_);
  report[0].value = value ? 1 : 0;
  report[1].type = EV_SYN;
  report[1].code = SYN_REPORT;
  // Both events go in one write, so the reader never finds the switch change without its
  // SYN_REPORT. False means the change was not delivered to the pipe.
  return write(report.data(), sizeof report);
}

std::string fake_gpio_chip::header(const std::string &label, const std::string &line, bool active) {
  gpio_header h{};
  copy(h.label, sizeof h.label, label);
  copy(h.line, sizeof h.line, line);
  h.active = active ? 1 : 0;
  return bytes(h);
}

fake_gpio_chip::fake_gpio_chip(const std::string &path, const std::string &label,
                               const std::string &line, bool active)
    : fifo_device(path, header(label, line, active)) {}

bool fake_gpio_chip::set(bool active) {
  // The level itself is sent, not an edge, so repeating the same value leaves the reader's state
  // unchanged.
  const gpio_event ev{active ? 1u : 0u};
  return write(&ev, sizeof ev);
}

}  // namespace kfake
