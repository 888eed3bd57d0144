# The Windows build, included from the top-level CMakeLists.txt after the
# portable libraries (hedra_disk, hedra_link, hedra_hostfs). For now it holds
# no platform layer: the portable code with the unit tests that need no
# host, which ctest runs under wine (see cmake/mingw-w64-x86_64.cmake). The
# Win32 layer goes beside it as HEDRA_PLATFORM_SOURCES, as cmake/posix.cmake
# lists the POSIX one.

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
    target_compile_definitions(${name} PRIVATE HEDRA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  endfunction()

  # The portable tests: every subsystem's, but the platforms' own and those
  # whose fake directory search takes the POSIX path rules.
  foreach(sub disk link hostfs)
    file(GLOB tests CONFIGURE_DEPENDS ${sub}/*_test.cpp)
    list(FILTER tests EXCLUDE REGEX "/(posix|win32)_[^/]*$")
    list(FILTER tests EXCLUDE REGEX "/(import|host_names)_test\\.cpp$")
    hedra_windows_tests(${sub}_tests hedra_${sub} ${tests})
  endforeach()
endif()
