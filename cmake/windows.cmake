# The Windows build, included from the top-level CMakeLists.txt: the portable
# code, the Win32 platform layer (link/win32_*, hostfs/win32_*) and the
# server, hedra-server.exe, linked statically so that it needs no DLL beyond
# the system's own. ctest runs the unit tests under wine (see
# cmake/mingw-w64-x86_64.cmake) and the end-to-end test of the exe
# (tests/windows), in the wine session that make windows-check prepares.

# The Win32 layer beside the portable code, as cmake/posix.cmake lists the
# POSIX one.
set(HEDRA_WIN32_SOURCES
  link/win32_console.cpp
  link/win32_dir_search.cpp
  link/win32_link.cpp
  link/win32_signals.cpp
  hostfs/win32_host_files.cpp
  hostfs/win32_kept_disk.cpp)

# After the portable libraries (hedra_disk, hedra_link, hedra_hostfs):
# main.cpp and recover.cpp take the host from platform.h.
add_library(hedra_platform STATIC win32_platform.cpp ${HEDRA_WIN32_SOURCES})
target_include_directories(hedra_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hedra_platform PUBLIC hedra_hostfs hedra_link hedra_disk)
add_executable(hedra-server main.cpp usage.cpp)
add_executable(hedra-recover recover.cpp)
foreach(program hedra-server hedra-recover)
  target_link_libraries(${program} PRIVATE hedra_platform hedra_hostfs hedra_link hedra_disk)
  target_include_directories(${program} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()

include(CTest)
if(BUILD_TESTING)
  include(cmake/gtest_from_source.cmake)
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
  file(GLOB win32_test_sources CONFIGURE_DEPENDS link/win32_*_test.cpp hostfs/win32_*_test.cpp)
  if(win32_test_sources)
    hedra_windows_tests(win32_tests hedra_platform ${win32_test_sources})
  endif()

  # The exe under wine with COM1 on a pseudo-terminal; it needs the wine
  # session that make windows-check starts (WINEPREFIX, a running wineserver).
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME e2e.windows COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/test_windows.py)
  set_tests_properties(e2e.windows PROPERTIES
    ENVIRONMENT "HEDRA_SERVER=$<TARGET_FILE:hedra-server>;HEDRA_SOURCE=${CMAKE_CURRENT_SOURCE_DIR};WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all"
    RUN_SERIAL TRUE TIMEOUT 300 LABELS e2e)
endif()
