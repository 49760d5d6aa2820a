// SPDX-License-Identifier: MIT
// casing-sim's command interpreter: one command a line on standard input
// changes the running scenario.
#pragma once

#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "scenario.h"
#include "sim_services.h"

namespace casing_sim {

struct app {
  sim::services *svc = nullptr;
  scenario current;
  GMainLoop *loop = nullptr;
  GIOChannel *input = nullptr;  // owned; null once stdin has ended
  guint input_watch = 0;
  int line_number = 0;
  bool exit_on_eof = false;
  std::string last_journal_line;  // with --verbose: the newest line printed
};

// A line on standard output (or where say_on put it), flushed: users wait
// for these.
void say(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
void say_on(FILE *stream);
// An error line on stderr, "casing-sim: " and the text.
void complain(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
const char *presence(bool present);

// Hands the whole scenario to the services; names are taken or released last,
// so a service appears with its data in place. Returns the bus's error if a
// name could not be taken or released, else "".
std::string apply(sim::services &svc, const scenario &s);

// The commands and what they do, as --help and the help command show them.
std::string help_text();

// Carries out one command line; returns an error text (nothing changed) or "".
problem run_command(app &a, const std::string &line);

// Reads commands from standard input into a.
void start_input(app &a);
void stop_input(app &a);

}  // namespace casing_sim
