# SPDX-License-Identifier: MIT
# The manual pages: their .TH headers take the project's version from here;
# each page keeps the date it last changed. tools/check-man renders these.
set(PROFILES_MAN_PAGES numprobe.1 setprobe.1 profiles.1 profiles.3)
foreach(page IN LISTS PROFILES_MAN_PAGES)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
