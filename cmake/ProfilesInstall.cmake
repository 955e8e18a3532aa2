# SPDX-License-Identifier: MIT
# Installation, in three components:
#   runtime      the shared library (libprofiles.so.N and its file)
#   development  the header, the static library, the libprofiles.so link,
#                the CMake package (find_package(profiles) gives
#                profiles::profiles), the pkg-config file, profiles(3)
#   tools        profiles, numprobe and setprobe (these two unless
#                PROFILES_INSTALL_PROBES is off), their manual pages and the
#                command's bash completion
# The static and the shared library each have an export file of their own,
# and profilesConfig.cmake includes each only when its library is there, so
# an install without the .a (as distributions ship) still satisfies
# find_package.
include(CMakePackageConfigHelpers)
set(PROFILES_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/profiles)

install(FILES ${PROJECT_SOURCE_DIR}/include/profiles/profiles.h
  ${PROJECT_SOURCE_DIR}/include/profiles/profiles.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/profiles COMPONENT development)

install(TARGETS profiles EXPORT profilesStaticTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
set_target_properties(profiles PROPERTIES EXPORT_NAME profiles_static)
install(EXPORT profilesStaticTargets NAMESPACE profiles:: DESTINATION ${PROFILES_CMAKE_DIR}
  COMPONENT development)
if(BUILD_SHARED_LIBS)
  set_target_properties(profiles_shared PROPERTIES EXPORT_NAME profiles)
  install(TARGETS profiles_shared EXPORT profilesSharedTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
      NAMELINK_COMPONENT development)
  install(EXPORT profilesSharedTargets NAMESPACE profiles:: DESTINATION ${PROFILES_CMAKE_DIR}
    COMPONENT development)
endif()

install(TARGETS profiles_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/man/profiles.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
if(PROFILES_INSTALL_PROBES)
  install(TARGETS profiles_numprobe profiles_setprobe
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/man/numprobe.1 ${PROJECT_BINARY_DIR}/man/setprobe.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/cli/profiles.bash-completion RENAME profiles
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/man/profiles.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# The CMake package. The static library's path, for the check whether it
# was installed, relative to the package's own place.
set(PROFILES_STATIC_LIBRARY
  ${CMAKE_INSTALL_LIBDIR}/${CMAKE_STATIC_LIBRARY_PREFIX}profiles${CMAKE_STATIC_LIBRARY_SUFFIX})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/profilesConfig.cmake.in
  ${PROJECT_BINARY_DIR}/profilesConfig.cmake INSTALL_DESTINATION ${PROFILES_CMAKE_DIR}
  PATH_VARS PROFILES_STATIC_LIBRARY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/profilesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/profilesConfig.cmake
  ${PROJECT_BINARY_DIR}/profilesConfigVersion.cmake
  DESTINATION ${PROFILES_CMAKE_DIR} COMPONENT development)

# pkg-config: absolute paths, as GNUInstallDirs resolves them (an absolute
# CMAKE_INSTALL_LIBDIR stays as given). The static library needs the C++
# runtime named only in a sanitizer build.
set(PROFILES_PC_LIBS "-lprofiles")
set(PROFILES_PC_LIBS_PRIVATE "")
if(NOT PROFILES_LIBC_ONLY)
  set(PROFILES_PC_LIBS_PRIVATE "Libs.private: -lstdc++")
  if(NOT BUILD_SHARED_LIBS)
    set(PROFILES_PC_LIBS "-lprofiles -lstdc++")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/profiles.pc.in ${PROJECT_BINARY_DIR}/profiles.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/profiles.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
