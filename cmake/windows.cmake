# The Windows build, included from the top-level CMakeLists.txt. For now it
# holds the code that already runs on every host (the disk, the command line
# of a DOS-family host and its name rules) with their unit tests, which ctest
# runs under wine (see cmake/mingw-w64-x86_64.cmake).
hedra_library(hedra_disk disk)
add_library(hedra_dos STATIC link/command_line.cpp hostfs/dos_names.cpp)
target_include_directories(hedra_dos PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

include(CTest)
if(BUILD_TESTING)
  # Debian's GoogleTest libraries are for Linux: build it from its sources
  # with this toolchain.
  set(HEDRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${HEDRA_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)

  # Tests are listed when ctest starts rather than after each link, so that
  # wine runs only inside the session that make windows-check prepares.
  function(hedra_windows_tests name library)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ${library} GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  endfunction()

  file(GLOB disk_test_sources CONFIGURE_DEPENDS disk/*_test.cpp)
  hedra_windows_tests(disk_tests hedra_disk ${disk_test_sources})
  hedra_windows_tests(dos_tests hedra_dos link/command_line_test.cpp hostfs/dos_names_test.cpp)
endif()
