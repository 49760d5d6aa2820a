// SPDX-License-Identifier: MIT
// kcasd's command line and main loop, over the given backends.
#pragma once

#include "backends.h"

namespace kcasd {

int run(int argc, char **argv, const backends &b);

}  // namespace kcasd
