// SPDX-License-Identifier: MIT
// A dbus-daemon of our own on a fresh unix socket in a temporary directory.
#pragma once

#include <glib.h>

#include <string>

namespace sim {

// Removes dir and everything in it; links are removed, not followed.
void remove_tree(const std::string &dir);

// Runs with a policy that lets any peer own any name; ended and cleaned up on
// destruction. Aborts the process with a message if it cannot be started.
// The daemon gets SIGTERM when the thread that made the bus ends (also on a
// crash), so make it in a thread that outlives it, normally the main thread.
class private_bus {
 public:
  // A configuration of the caller's (a busconfig file, e.g. one that denies
  // by default as the system bus does); its <listen> is overridden by the
  // socket in the temporary directory (dbus-daemon still wants one there).
  struct config_file {
    std::string path;
  };

  // The essentials of Debian's system.conf, for a config_file: deny by
  // default (no method call, no name owned, replies only when requested),
  // listening in listen_dir, with include_dir its only included folder (the
  // services' policy files go there). No user switch, activation or pid file.
  static std::string system_bus_config(const std::string &listen_dir,
                                       const std::string &include_dir);

  // A policy file for the include folder of system_bus_config.
  struct policy_file {
    std::string name;  // e.g. "com.vorn.casing-sim.conf"
    std::string text;
  };
  // Deny by default, as system_bus_config, with policy its only hole. The
  // folder of the socket is open to every user, so that a peer that runs as
  // another one (a host as nobody) can reach it.
  struct like_system {
    policy_file policy;
  };

  // The policy of private_bus() plus a folder of .service files
  // (service_dir()) from which the bus starts services on demand, as a
  // system bus can: for tests of what may start a service.
  struct with_activation {};

  // The policy of private_bus() with rules of the caller's added to its
  // default context: busconfig elements, as a system bus's policy that
  // forgot a hole has them (<deny send_member="GetAll" .../>).
  struct with_rules {
    std::string rules;
  };

  private_bus();
  explicit private_bus(config_file config);
  explicit private_bus(like_system config);
  explicit private_bus(with_activation);
  explicit private_bus(with_rules rules);
  ~private_bus();
  private_bus(const private_bus &) = delete;
  private_bus &operator=(const private_bus &) = delete;
  // unix:path=..., the same across stop() and start().
  const std::string &address() const { return address_; }
  GPid pid() const { return pid_; }
  // The folder of .service files; "" without activation.
  const std::string &service_dir() const { return service_dir_; }

  // Ends the daemon (its peers see the bus close) and starts a new one at the
  // same address, for tests of a bus that goes away and comes back.
  void stop();
  void start();

 private:
  private_bus(bool activation, const std::string &rules);

  std::string address_;
  std::string dir_;
  std::string config_path_;
  std::string service_dir_;
  GPid pid_ = 0;
};

}  // namespace sim
