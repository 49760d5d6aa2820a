// SPDX-License-Identifier: MIT
#include "records.h"

#include "plugin_host.h"

namespace vtest {

std::ostream &operator<<(std::ostream &os, const record &r) {
  return os << '(' << r.index << ", \"" << r.name << "\", " << (r.state ? "true" : "false") << ')';
}

values_result get_values(const casing_plugin_api &api, uint32_t type, int timeout) {
  // What slot 5 is given to write over; a result <= 0 must leave it there.
  casing_value sentinel{-7, nullptr, true};
  casing_value *out = &sentinel;
  values_result r;
  r.result = api.get_values(type, &out, timeout);
  r.out_untouched = out == &sentinel;
  if (r.result > 0 && !r.out_untouched && out != nullptr) {
    r.records.reserve(static_cast<std::size_t>(r.result));
    for (int i = 0; i < r.result; ++i) {
      r.records.push_back({out[i].index, out[i].name ? out[i].name : "(null name)", out[i].state});
    }
    plugin_host::release(out, r.result);
  }
  return r;
}

}  // namespace vtest
