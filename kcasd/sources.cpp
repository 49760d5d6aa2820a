// SPDX-License-Identifier: MIT
// The three kinds of source. Input switches and GPIO lines are devices
// found in a folder of /dev and read on their events; hwmon alarms are
// files in sysfs, read on a timer, the kernel giving no event for them.
#include "sources.h"

#include <glib-unix.h>

#include <algorithm>
#include <filesystem>
#include <variant>
#include <vector>

#include "dir_watch.h"
#include "log.h"

namespace kcasd {

void source::found(const std::string &what, bool set) {
  log(LOG_NOTICE, "detector %s: %s, reads %s", detector_.c_str(), what.c_str(),
      set ? "set" : "clear");
  now_ = {set, {}};
}

void source::read(bool set) {
  if (now_.set == set) return;
  log(LOG_INFO, "detector %s: %s", detector_.c_str(), set ? "set" : "clear");
  now_ = {set, {}};
}

void source::lost(const std::string &why) {
  if (!now_.set && now_.why == why) return;
  log(LOG_WARNING, "detector %s: no reading: %s", detector_.c_str(), why.c_str());
  now_ = {std::nullopt, why};
}

namespace {

// "event10" after "event9": the kernel's order of creation.
bool node_order(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A source on a device node in one folder: the node of a fixed path, or the
// first node whose name begins with prefix that attach() accepts.
class node_source : public source {
 public:
  node_source(std::string detector, std::string folder, std::string prefix, std::string fixed)
      : source(std::move(detector)),
        folder_(std::move(folder)),
        prefix_(std::move(prefix)),
        fixed_(std::move(fixed)) {}
  ~node_source() override { unwatch_fd(); }
  node_source(const node_source &) = delete;
  node_source &operator=(const node_source &) = delete;

  void begin() {
    watch_ = std::make_unique<dir_watch>(
        folder_, [this](const std::string &name, bool gone) { changed(name, gone); });
    attach_any();
  }

 protected:
  // Opens the node at path if it is the one wanted; else why.
  virtual bool attach(const std::string &path, std::string &why) = 0;
  virtual void detach() = 0;
  virtual int fd() const = 0;
  virtual bool set() const = 0;
  virtual bool take_events(std::string &why) = 0;
  virtual std::string wanted() const = 0;  // "input device named ...", for the log

 private:
  std::vector<std::string> candidates() const {
    if (!fixed_.empty()) return {fixed_};
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(folder_, ec)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix_)) names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end(), node_order);
    for (auto &n : names) n.insert(0, folder_ + "/");
    return names;
  }

  bool ours(const std::string &name) const {
    if (name.empty()) return true;
    return fixed_.empty() ? name.starts_with(prefix_) : folder_ + "/" + name == fixed_;
  }

  void attach_any() {
    std::string why;
    for (const auto &path : candidates()) {
      std::string one;
      if (attach(path, one)) {
        attached_ = path;
        fd_source_ = g_unix_fd_add(fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_fd, this);
        found(wanted() + " at " + path, set());
        return;
      }
      if (!fixed_.empty()) why = one;
    }
    lost("no " + wanted() + (why.empty() ? "" : " (" + why + ")"));
  }

  void drop(const std::string &why) {
    unwatch_fd();
    detach();
    lost(attached_ + ": " + why);
    attached_.clear();
  }

  void unwatch_fd() {
    if (fd_source_) g_source_remove(fd_source_);
    fd_source_ = 0;
  }

  void changed(const std::string &name, bool gone) {
    if (!ours(name)) return;
    if (!attached_.empty() && gone && (name.empty() || folder_ + "/" + name == attached_))
      drop("removed");
    if (attached_.empty()) attach_any();
  }

  static gboolean on_fd(int, GIOCondition, gpointer self) noexcept {
    auto *s = static_cast<node_source *>(self);
    std::string why;
    if (s->take_events(why)) {
      s->read(s->set());
      return G_SOURCE_CONTINUE;
    }
    s->fd_source_ = 0;  // removed by returning G_SOURCE_REMOVE
    s->drop(why);
    s->attach_any();
    return G_SOURCE_REMOVE;
  }

  std::string folder_, prefix_, fixed_;
  std::string attached_;  // the node open now, "" if none
  std::unique_ptr<dir_watch> watch_;
  guint fd_source_ = 0;
};

class input_source : public node_source {
 public:
  input_source(const detector_config &d, const input_settings &s, const backends &b, const roots &r)
      : node_source(d.name, s.path.empty() ? r.dev + "/input" : folder_of(s.path), "event", s.path),
        settings_(s),
        open_(b.open_input) {}
  ~input_source() override = default;
  input_source(const input_source &) = delete;
  input_source &operator=(const input_source &) = delete;

 private:
  static std::string folder_of(const std::string &path) {
    g_autofree char *dir = g_path_get_dirname(path.c_str());
    return dir;
  }
  bool attach(const std::string &path, std::string &why) override {
    auto dev = open_(path, why);
    if (!dev) return false;
    if (!settings_.name.empty() && dev->name() != settings_.name) {
      why = path + ": named \"" + dev->name() + "\"";
      return false;
    }
    if (!settings_.phys.empty() && dev->phys() != settings_.phys) {
      why = path + ": phys \"" + dev->phys() + "\"";
      return false;
    }
    if (!dev->has_switch(settings_.code)) {
      why = path + ": has no " + settings_.code_name;
      return false;
    }
    dev_ = std::move(dev);
    return true;
  }
  void detach() override { dev_.reset(); }
  int fd() const override { return dev_->fd(); }
  bool set() const override { return dev_->switch_set(settings_.code); }
  bool take_events(std::string &why) override { return dev_->read_ready(why); }
  std::string wanted() const override {
    const std::string by = !settings_.name.empty()   ? "named \"" + settings_.name + "\""
                           : !settings_.phys.empty() ? "with phys \"" + settings_.phys + "\""
                                                     : settings_.path;
    return "input device " + by + " with " + settings_.code_name;
  }

  input_settings settings_;
  decltype(backends::open_input) open_;
  std::unique_ptr<input_device> dev_;
};

class gpio_source : public node_source {
 public:
  gpio_source(const detector_config &d, const gpio_settings &s, const backends &b, const roots &r)
      : node_source(d.name, r.dev, "gpiochip", ""), settings_(s), open_(b.open_gpio) {}
  ~gpio_source() override = default;
  gpio_source(const gpio_source &) = delete;
  gpio_source &operator=(const gpio_source &) = delete;

 private:
  bool attach(const std::string &path, std::string &why) override {
    line_ = open_(path, settings_, why);
    return line_ != nullptr;
  }
  void detach() override { line_.reset(); }
  int fd() const override { return line_->fd(); }
  bool set() const override { return line_->active(); }
  bool take_events(std::string &why) override { return line_->read_ready(why); }
  std::string wanted() const override {
    return "GPIO line \"" + settings_.line_name + "\" on a chip labelled \"" +
           settings_.chip_label + "\"";
  }

  gpio_settings settings_;
  decltype(backends::open_gpio) open_;
  std::unique_ptr<gpio_line> line_;
};

// hwmon gives no event for an alarm: it is read every interval, and the
// chip looked for again while it is missing.
class hwmon_source : public source {
 public:
  hwmon_source(const detector_config &d, const hwmon_settings &s, const roots &r)
      : source(d.name), settings_(s), class_dir_(r.sys + "/class/hwmon") {
    tick();
    timer_ = g_timeout_add(settings_.interval_ms, on_timer, this);
  }
  ~hwmon_source() override { g_source_remove(timer_); }
  hwmon_source(const hwmon_source &) = delete;
  hwmon_source &operator=(const hwmon_source &) = delete;

 private:
  static gboolean on_timer(gpointer self) noexcept {
    static_cast<hwmon_source *>(self)->tick();
    return G_SOURCE_CONTINUE;
  }

  std::string find_chip() const {
    std::error_code ec;
    std::vector<std::string> dirs;
    for (const auto &e : std::filesystem::directory_iterator(class_dir_, ec))
      dirs.push_back(e.path().string());
    std::sort(dirs.begin(), dirs.end(), node_order);
    for (const auto &dir : dirs) {
      g_autofree char *name = nullptr;
      if (!g_file_get_contents((dir + "/name").c_str(), &name, nullptr, nullptr)) continue;
      if (g_strstrip(name) == settings_.chip_name) return dir;
    }
    return {};
  }

  void tick() {
    const bool had = !chip_.empty();
    if (!had) chip_ = find_chip();
    if (chip_.empty()) {
      lost("no hwmon chip named \"" + settings_.chip_name + "\" in " + class_dir_);
      return;
    }
    const std::string path = chip_ + "/" + settings_.attribute;
    g_autofree char *text = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, &error)) {
      chip_.clear();
      lost(error->message);
      return;
    }
    const std::string v = g_strstrip(text);
    if (v != "0" && v != "1") {
      chip_.clear();
      lost(path + ": reads \"" + v + "\", not 0 or 1");
      return;
    }
    if (!now().set)
      found("hwmon " + path, v == "1");
    else
      read(v == "1");
  }

  hwmon_settings settings_;
  std::string class_dir_;
  std::string chip_;  // the chip's folder once found
  guint timer_ = 0;
};

}  // namespace

std::unique_ptr<source> make_source(const detector_config &d, const backends &b, const roots &r) {
  if (const auto *hwmon = std::get_if<hwmon_settings>(&d.source))
    return std::make_unique<hwmon_source>(d, *hwmon, r);
  std::unique_ptr<node_source> node;
  if (const auto *input = std::get_if<input_settings>(&d.source))
    node = std::make_unique<input_source>(d, *input, b, r);
  else
    node = std::make_unique<gpio_source>(d, std::get<gpio_settings>(d.source), b, r);
  node->begin();
  return node;
}

}  // namespace kcasd
