// SPDX-License-Identifier: MIT
// Tells when device nodes come, go or change their permissions in one
// directory, through inotify: no timer, so an idle service sleeps. A folder
// that does not exist yet (/dev/input before the first input device) is
// waited for through its parent.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace kcasd {

class dir_watch {
 public:
  // changed(name, gone) for every entry made, moved in, changed in its
  // attributes (gone false) or deleted, moved out (gone true).
  using handler = std::function<void(const std::string &name, bool gone)>;
  dir_watch(std::string dir, handler changed);
  ~dir_watch();
  dir_watch(const dir_watch &) = delete;
  dir_watch &operator=(const dir_watch &) = delete;

 private:
  void add_watches();
  static gboolean on_ready(int fd, GIOCondition, gpointer self) noexcept;

  std::string dir_;
  handler changed_;
  int fd_ = -1;
  int dir_wd_ = -1;     // on dir_
  int parent_wd_ = -1;  // on its parent while dir_ does not exist
  guint source_ = 0;
};

}  // namespace kcasd
