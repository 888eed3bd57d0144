# The POSIX platform layer, chosen by the top-level CMakeLists.txt: the
# implementations behind platform.h and the interfaces of link/ and hostfs/,
# and the unit tests that need a POSIX host. Another platform lists its own
# files in a file like this one.
set(HEDRA_PLATFORM_SOURCES
  posix_platform.cpp
  link/posix_console.cpp
  link/posix_dir_search.cpp
  link/posix_link.cpp
  link/posix_path_rules.cpp
  link/posix_signals.cpp
  link/posix_terminal.cpp
  hostfs/posix_host_files.cpp
  hostfs/posix_kept_disk.cpp)

# Unit tests of the POSIX layer, by the subsystem whose test binary runs them.
set(HEDRA_PLATFORM_TESTS_link
  link/posix_console_test.cpp
  link/posix_dir_search_test.cpp)
set(HEDRA_PLATFORM_TESTS_hostfs
  hostfs/posix_host_names_test.cpp
  hostfs/posix_write_back_test.cpp)
set(HEDRA_PLATFORM_TESTS_disk)
