# SPDX-License-Identifier: MIT
# At install time: VELK_MAN_PAGE with @VELK_PREFIX@ made the prefix installed
# to (CMAKE_INSTALL_PREFIX, which `cmake --install --prefix` sets only then),
# written to VELK_MAN_INSTALLED for install(FILES) to pick up.
file(READ "${VELK_MAN_PAGE}" page)
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/")
  set(prefix "")
endif()
# help2man writes a '-' as '\-'.
string(REPLACE "-" "\\-" prefix "${prefix}")
string(REPLACE "@VELK_PREFIX@" "${prefix}" page "${page}")
file(WRITE "${VELK_MAN_INSTALLED}" "${page}")
