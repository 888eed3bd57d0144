# Installing and packaging. `cmake --install` puts the programs, the client,
# a man page for each and the documents under the prefix; `make deb` builds
# the same install into a Debian package with CPack.
#
# A new program: add its target to HEDRA_PROGRAMS and its page to
# HEDRA_MAN_PAGES; the page's .TH line gets the version and date below.
set(HEDRA_PROGRAMS hedra-server hedra-recover)
set(HEDRA_MAN_PAGES hedra-server.1 hedra-recover.1 hedra-client.1)
# What the install and package tests expect to find.
string(JOIN "," HEDRA_INSTALLED_COMMANDS ${HEDRA_PROGRAMS} hedra-client)
string(JOIN "," HEDRA_INSTALLED_PAGES ${HEDRA_MAN_PAGES})

option(HEDRA_DEB "Lay the install out as a Debian package: compressed man pages, copyright, changelog" OFF)
set(HEDRA_PYTHON "/usr/bin/env python3" CACHE STRING "interpreter line of the installed client")
set(HEDRA_MAINTAINER "The Hedra server authors <hedra-server@users.noreply.example>"
    CACHE STRING "maintainer of the Debian package")

# The release date is the one NEWS gives this version's entry, so a rebuild
# on another day makes the same pages.
file(STRINGS NEWS news_top LIMIT_COUNT 1)
if(NOT news_top MATCHES "^hedra-server ([^ ]+) \\(([0-9-]+)\\)$")
  message(FATAL_ERROR "NEWS must begin with \"hedra-server VERSION (YYYY-MM-DD)\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS begins with ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add its entry")
endif()
set(HEDRA_VERSION ${PROJECT_VERSION})
set(HEDRA_RELEASE_DATE ${CMAKE_MATCH_2})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             NEWS LICENSE tools/hedra-client tools/hedra_protocol.py ${HEDRA_MAN_PAGES})

# The client is one file when installed: the protocol module's text takes
# the place of its import, and @HEDRA_VERSION@ becomes the version.
file(READ tools/hedra-client client)
file(READ tools/hedra_protocol.py protocol)
string(FIND "${client}" "\n# >>> hedra_protocol" begin)
string(FIND "${client}" "\n# <<< hedra_protocol" end)
if(begin EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "tools/hedra-client: the protocol module's markers are missing")
endif()
string(SUBSTRING "${client}" 0 ${begin} before)
math(EXPR end "${end} + 1")
string(SUBSTRING "${client}" ${end} -1 after)
string(FIND "${after}" "\n" line_end)
string(SUBSTRING "${after}" ${line_end} -1 after)
set(bundled "${before}\n# --- the protocol module, tools/hedra_protocol.py ---\n${protocol}# --- end of the protocol module ---${after}")
string(REGEX REPLACE "^#![^\n]*" "#!${HEDRA_PYTHON}" bundled "${bundled}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/hedra-client CONTENT "${bundled}" @ONLY)
file(CHMOD ${PROJECT_BINARY_DIR}/hedra-client
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Man pages: each .TH line is given the page's program, version and release
# date; @HEDRA_VERSION@ in the text becomes the version too.
set(man_outputs "")
foreach(page ${HEDRA_MAN_PAGES})
  get_filename_component(program ${page} NAME_WLE)
  file(READ ${page} text)
  string(REGEX REPLACE "(^|\n)\\.TH ([^ \n]+) ([^ \n]+)[^\n]*"
         "\\1.TH \\2 \\3 \"${HEDRA_RELEASE_DATE}\" \"${program} ${HEDRA_VERSION}\" \"User Commands\""
         text "${text}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man/${page} CONTENT "${text}" @ONLY)
  list(APPEND man_outputs ${PROJECT_BINARY_DIR}/man/${page})
endforeach()

install(TARGETS ${HEDRA_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_BINARY_DIR}/hedra-client DESTINATION ${CMAKE_INSTALL_BINDIR})
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/hedra-server)
install(FILES README.md NEWS LICENSE DESTINATION ${docdir})

if(NOT HEDRA_DEB)
  install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  return()
endif()

# The Debian layout: man pages and the changelog compressed without a time
# stamp, and the licence as a machine-readable copyright file.
find_program(GZIP gzip REQUIRED)
set(gzipped "")
foreach(page ${man_outputs})
  add_custom_command(OUTPUT ${page}.gz COMMAND ${GZIP} -9nf -k ${page} DEPENDS ${page} VERBATIM)
  list(APPEND gzipped ${page}.gz)
endforeach()

file(READ LICENSE license)
string(FIND "${license}" "Permission is hereby granted" grant)
string(SUBSTRING "${license}" ${grant} -1 license)
string(REGEX REPLACE "\n$" "" license "${license}")
string(SUBSTRING ${HEDRA_RELEASE_DATE} 0 4 release_year)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license " ${license}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: hedra-server

Files: *
Copyright: ${release_year} The Hedra server authors
License: Expat
${license}
")

execute_process(COMMAND date -u -R -d "${HEDRA_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog CONTENT
"hedra-server (${HEDRA_VERSION}) unstable; urgency=medium

  * Release ${HEDRA_VERSION}; /usr/share/doc/hedra-server/NEWS tells its changes.

 -- ${HEDRA_MAINTAINER}  ${changelog_date}
")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   COMMAND ${GZIP} -9nf -k ${PROJECT_BINARY_DIR}/debian/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_docs ALL DEPENDS ${gzipped} ${PROJECT_BINARY_DIR}/debian/changelog.gz)

install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hedra-server)
set(CPACK_PACKAGE_VERSION ${HEDRA_VERSION})
set(CPACK_PACKAGE_CONTACT ${HEDRA_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file server that lends a Hedra handheld a disk over a serial link")
set(CPACK_PACKAGE_DESCRIPTION
    "hedra-server lends a Hedra handheld a 128 KiB FAT12 disk over a serial port
or a pseudo-terminal. It loads the files named on its command line as
read-only files, serves the handheld's sector reads and writes, and writes
the files the handheld saved back into the current directory at halt.
.
hedra-client plays the handheld from the PC: it lists, reads and saves
files on the served disk with mtools, and halts the server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, mtools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
