// SPDX-License-Identifier: MIT
#include "contract_lines.h"

#include <algorithm>

namespace vtest {
namespace {

namespace contract = velk::contract;

// Stands for the argument after the tag: no line of the plugin holds it.
constexpr char argument_mark[] = "\x1f";

// The text of f's lines before and after the argument after the tag.
struct text_around {
  std::string before, after;
  bool has_argument = false;
};

// Formats f with the mark as its argument and splits the text where the mark lands, so the formats
// themselves are never parsed. A format like "%s: lost %s." would give everything up to the mark
// as before and "." as after; the + 1 skips the mark's single byte. A format that takes only the
// tag ignores the surplus argument, no mark is found, and the whole text lands in before.
text_around around(const contract::log_format &f) {
  const std::string whole = expected_line(f, argument_mark).text;
  const std::size_t at = whole.find(argument_mark);
  if (at == std::string::npos) return {whole, "", false};
  return {whole.substr(0, at), whole.substr(at + 1), true};
}

}  // namespace

log_line appeared_line(const char *bus_name) {
  return expected_line(contract::name_appeared, bus_name);
}
log_line lost_line(const char *bus_name) {
  return expected_line(contract::name_lost, bus_name);
}
log_line no_name_line(const char *bus_name) {
  return expected_line(contract::no_name, bus_name);
}
log_line proxy_down_line() {
  return expected_line(contract::proxy_down);
}
log_line out_of_memory_line() {
  return expected_line(contract::out_of_memory, contract::get_values_operation);
}
log_line call_failed_line(const char *message) {
  return expected_line(contract::call_failed, message);
}
// Absence maps to the lost line, which reports a change; a name missing from the start is reported
// with no_name_line instead.
log_line presence_line(const contract::service_address &service, bool present) {
  return present ? appeared_line(service.bus_name) : lost_line(service.bus_name);
}

std::string line_prefix(const contract::log_format &f) {
  return around(f).before;
}

bool is_line_of(const contract::log_format &f, const log_line &line) {
  if (line.level() != f.level) return false;
  const text_around t = around(f);
  if (!t.has_argument) return line.text == t.before;
  // The size test keeps before and after from sharing characters: with "ab" and "bc", the text
  // "abc" starts and ends right but has 3 characters where 4 are needed.
  return line.text.size() >= t.before.size() + t.after.size() && line.text.starts_with(t.before) &&
         line.text.ends_with(t.after);
}

std::size_t count_lines(const log_line &line) {
  const auto log = captured_log();
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

std::size_t count_lines_of(const contract::log_format &f) {
  const auto log = captured_log();
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&f](const log_line &l) { return is_line_of(f, l); }));
}

}  // namespace vtest
