# GoogleTest built from Debian's sources with this build's compiler and
# standard library, where the packaged libraries (made for Linux and
# libstdc++) do not fit: the Windows cross-build and the libc++ build.
set(HEDRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${HEDRA_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL)
