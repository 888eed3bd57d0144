# Installing. `cmake --install` puts the programs, the client, a man page
# for each and the documents under the prefix; the Debian package (debian/,
# make deb) is this install with Debian's build flags.
#
# A new program: add its target to HEDRA_PROGRAMS and its page to
# HEDRA_MAN_PAGES; the page's .TH line gets the version and date below.
set(HEDRA_PROGRAMS hedra-server hedra-recover)
set(HEDRA_MAN_PAGES hedra-server.1 hedra-recover.1 hedra-client.1)
# What the install and package tests expect to find.
string(JOIN "," HEDRA_INSTALLED_COMMANDS ${HEDRA_PROGRAMS} hedra-client)
string(JOIN "," HEDRA_INSTALLED_PAGES ${HEDRA_MAN_PAGES})

set(HEDRA_PYTHON "/usr/bin/env python3" CACHE STRING "interpreter line of the installed client")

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
# The Debian package takes its version from debian/changelog.
file(STRINGS debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^hedra-server \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog begins with \"${changelog_top}\", the project is ${PROJECT_VERSION}: add its entry")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             NEWS debian/changelog LICENSE tools/hedra-client tools/hedra_protocol.py ${HEDRA_MAN_PAGES})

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

install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
