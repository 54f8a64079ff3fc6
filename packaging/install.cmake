# What `cmake --install` puts where, and the Debian package (`cpack -G DEB`
# in the build folder).  The layout is Debian's for games: the programs in
# <prefix>/games, the manual pages in section 6, the README and the example
# configuration in <prefix>/share/doc/trov-duskmire.  Nothing installed
# names the source or the build folder: trovhost finds trovdm next to
# itself (/proc/self/exe), and the pages and files name installed paths.
include(GNUInstallDirs)

set(TROV_PACKAGE trov-duskmire)
set(TROV_GAMESDIR "games" CACHE STRING
    "Where trovdm and trovhost are installed, under the prefix (Debian's place for games)")
set(TROV_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${TROV_PACKAGE}")
# The package's own places, outside the prefix: they are the system's.
set(TROV_PACKAGE_PREFIX /usr)
set(TROV_GAME_DIR /var/games/${TROV_PACKAGE})
set(TROV_DEB_RELEASE 1)
set(TROV_DEB_VERSION ${PROJECT_VERSION}-${TROV_DEB_RELEASE})

set(trov_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(trov_staged ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${trov_staged})

install(TARGETS trovdm trovhost RUNTIME DESTINATION ${TROV_GAMESDIR})

# Compressed as Debian wants them (gzip -9n: no name, no time stamp, so a
# rebuild gives the same bytes); man reads them as they are.
function(trov_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
trov_gzip(${trov_packaging}/trovdm.6 ${trov_staged}/trovdm.6.gz)
trov_gzip(${trov_packaging}/trovhost.6 ${trov_staged}/trovhost.6.gz)
trov_gzip(${trov_packaging}/debian/changelog ${trov_staged}/changelog.Debian.gz)
add_custom_target(trov_packaging_files ALL
  DEPENDS ${trov_staged}/trovdm.6.gz ${trov_staged}/trovhost.6.gz ${trov_staged}/changelog.Debian.gz)

install(FILES ${trov_staged}/trovdm.6.gz ${trov_staged}/trovhost.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${TROV_DOCDIR})
install(FILES ${trov_packaging}/trovhost.default DESTINATION ${TROV_DOCDIR} RENAME trovhost.default.example)

# The package's changelog says the project's version: one number, checked
# here rather than left to drift.
file(STRINGS ${trov_packaging}/debian/changelog trov_changelog_head LIMIT_COUNT 1)
if(NOT trov_changelog_head MATCHES "^${TROV_PACKAGE} \\(${TROV_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with \"${trov_changelog_head}\", "
                      "not the entry for ${TROV_PACKAGE} ${TROV_DEB_VERSION}")
endif()

# So do the pages' headings.
foreach(page trovdm.6 trovhost.6)
  file(STRINGS ${trov_packaging}/${page} trov_heading REGEX "^\\.TH " LIMIT_COUNT 1)
  if(NOT trov_heading MATCHES "\"Trov Duskmire ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "packaging/${page}: the heading \"${trov_heading}\" does not name "
                        "Trov Duskmire ${PROJECT_VERSION}")
  endif()
endforeach()

# Files that name the programs' installed path are written for the
# package's place of them (the units' ExecStart, the maintainer scripts).
set(TROV_PACKAGE_GAMES ${TROV_PACKAGE_PREFIX}/${TROV_GAMESDIR})
function(trov_stage name)
  file(READ ${trov_packaging}/${name} text)
  string(REPLACE "/usr/games/" "${TROV_PACKAGE_GAMES}/" text "${text}")
  get_filename_component(leaf ${name} NAME)
  file(WRITE ${trov_staged}/${leaf} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${trov_packaging}/${name})
endfunction()
foreach(name trovhost.service trovhost.socket trovhost-rlogin.socket debian/postinst debian/prerm debian/postrm)
  trov_stage(${name})
endforeach()
file(CHMOD ${trov_staged}/postinst ${trov_staged}/prerm ${trov_staged}/postrm
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The package alone: the system's places (absolute, outside the prefix),
# so a plain `cmake --install` leaves them out.
install(FILES ${trov_staged}/trovhost.service ${trov_staged}/trovhost.socket ${trov_staged}/trovhost-rlogin.socket
  DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${trov_packaging}/trov-duskmire.tmpfiles DESTINATION /usr/lib/tmpfiles.d RENAME ${TROV_PACKAGE}.conf
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${trov_packaging}/trovhost.default DESTINATION /etc/default RENAME trovhost
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${trov_packaging}/debian/copyright ${trov_staged}/changelog.Debian.gz
  DESTINATION ${TROV_PACKAGE_PREFIX}/${TROV_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TROV_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${TROV_PACKAGE_PREFIX})
# Absolute destinations (/etc, /lib) go into the package's tree too, and
# the package takes what a plain install takes and the system's files.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${TROV_PACKAGE_PREFIX})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/" "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_CONTACT "Trov Duskmire maintainers <maintainers@users.noreply.c-seed-338611a5.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TROV_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the board's system user (postinst).
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gloomy-house add-on module for the TROV door game, with a telnet board")
# CPack puts the summary above it as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Trov Duskmire is an in-game module for the multi-user BBS door game TROV:
the host game starts it for one caller, and it plays a short adventure at
a gloomy house outside town, writing every change into the host's player
file under the host's lock files.
.
The package holds the module (trovdm) and a stand-in for the host game
(trovhost) that makes a game directory, runs a telnet front for several
callers, a door for BBS software and the sysop's live view of a node. The
front runs as a system service on /var/games/trov-duskmire, started by
systemd on the first call to the telnet port.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${trov_staged}/postinst ${trov_staged}/prerm ${trov_staged}/postrm ${trov_packaging}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
