// SPDX-License-Identifier: MIT
#include "dir_watch.h"

#include <glib-unix.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "log.h"

namespace kcasd {

// Watches a folder through inotify on the GLib main loop and reports changes to a handler as a
// name and whether it is gone. add_watches watches the folder itself, or its parent while the
// folder cannot be watched, and on_ready switches between the two as the folder comes and goes. An
// empty name means the folder as a whole.
dir_watch::dir_watch(std::string dir, handler changed)
    : dir_(std::move(dir)), changed_(std::move(changed)) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    log(LOG_ERR, "cannot watch %s: inotify: %s; devices that come later are not seen", dir_.c_str(),
        g_strerror(errno));
    return;
  }
  add_watches();
  source_ = g_unix_fd_add(fd_, G_IO_IN, on_ready, this);
}

// The source goes first, so the main loop never polls a closed descriptor or calls on_ready with a
// dead object.
dir_watch::~dir_watch() {
  if (source_) g_source_remove(source_);
  if (fd_ >= 0) close(fd_);
}

void dir_watch::add_watches() {
  constexpr uint32_t entries = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  dir_wd_ = inotify_add_watch(fd_, dir_.c_str(), entries);
  if (dir_wd_ >= 0) {
    if (parent_wd_ >= 0) inotify_rm_watch(fd_, parent_wd_);
    parent_wd_ = -1;
    return;
  }
  g_autofree char *parent = g_path_get_dirname(dir_.c_str());
  parent_wd_ = inotify_add_watch(fd_, parent, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (parent_wd_ < 0)
    log(LOG_ERR, "cannot watch %s nor %s: %s; devices that come later are not seen", dir_.c_str(),
        parent, g_strerror(errno));
}

gboolean dir_watch::on_ready(int fd, GIOCondition, gpointer self) noexcept {
  auto *w = static_cast<dir_watch *>(self);
  // A read returns whole events only; the longest needs 16 + 255 + 1 = 272 bytes.
  alignas(inotify_event) std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string name = ev->len ? ev->name : "";
      // While the folder is watched parent_wd_ is -1, which is also the wd of a queue overflow:
      // lost events thus end in a fresh look at the folder.
      if (ev->wd == w->parent_wd_) {
        // Our folder may have come: watch it and look at what it holds.
        w->add_watches();
        if (w->dir_wd_ >= 0) w->changed_("", false);
      } else if (ev->wd == w->dir_wd_) {
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          w->dir_wd_ = -1;
          w->add_watches();
          w->changed_("", true);
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          w->changed_(name, true);
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) {
          w->changed_(name, false);
        }
      }
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace kcasd
