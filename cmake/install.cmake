# Install rules and the Debian package.
#
#   cmake --install <build> [--prefix /usr]            (DESTDIR is honoured)
#   cpack --config <build>/CPackConfig.cmake -G DEB   (a .deb for /usr)
#
# The binary goes to sbin (a daemon that root starts), the man page to man8, the systemd units
# to lib/systemd/system under the prefix and the documents to share/doc/redirector. The units in
# the tree name /usr/sbin/redirector, so that they can be copied and verified as they are; the
# installed copies name the binary under the prefix that the installation actually uses.
include(GNUInstallDirs)

set(REDIRECTOR_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the prefix or absolute")
option(REDIRECTOR_COMPRESS_MANPAGE "Install the man page compressed with gzip" ON)
set(REDIRECTOR_PACKAGE_MAINTAINER "Redirector Developers <redirector-devel@example.org>" CACHE
    STRING "The Maintainer field of the Debian package")

install(TARGETS redirector RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The man page, compressed at install time without a name or time stamp in the gzip header, so
# that two builds of the same tree give the same bytes.
set(_redirector_manpage ${PROJECT_SOURCE_DIR}/packaging/redirector.8)
find_program(REDIRECTOR_GZIP gzip)
if(REDIRECTOR_COMPRESS_MANPAGE AND REDIRECTOR_GZIP)
  set(_redirector_manpage_gz ${PROJECT_BINARY_DIR}/packaging/redirector.8.gz)
  install(CODE "
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/packaging\")
    execute_process(COMMAND \"${REDIRECTOR_GZIP}\" -9 -n -c \"${_redirector_manpage}\"
                    OUTPUT_FILE \"${_redirector_manpage_gz}\" COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${_redirector_manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  install(FILES ${_redirector_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

# The units, with ExecStart pointing at the installed binary. This runs at install time because
# only then is the prefix known for sure (--prefix, or the packaging prefix under cpack).
install(CODE "
  set(_units_source \"${PROJECT_SOURCE_DIR}/packaging/systemd\")
  set(_units_build \"${PROJECT_BINARY_DIR}/packaging/systemd\")
  set(_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
  set(_unitdir \"${REDIRECTOR_SYSTEMD_UNITDIR}\")")
install(CODE [[
  if(NOT IS_ABSOLUTE "${_sbindir}")
    set(_sbindir "${CMAKE_INSTALL_PREFIX}/${_sbindir}")
  endif()
  if(NOT IS_ABSOLUTE "${_unitdir}")
    set(_unitdir "${CMAKE_INSTALL_PREFIX}/${_unitdir}")
  endif()
  set(_units "")
  foreach(_unit redirector.service redirector-dynamic.service)
    file(READ "${_units_source}/${_unit}" _text)
    string(REPLACE "ExecStart=/usr/sbin/redirector " "ExecStart=${_sbindir}/redirector " _text
           "${_text}")
    file(WRITE "${_units_build}/${_unit}" "${_text}")
    list(APPEND _units "${_units_build}/${_unit}")
  endforeach()
  file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES ${_units})
]])

# The upstream change log is named changelog.gz in Debian's documentation directories.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(REDIRECTOR_GZIP)
  install(CODE "
    execute_process(COMMAND \"${REDIRECTOR_GZIP}\" -9 -n -c \"${PROJECT_SOURCE_DIR}/CHANGELOG.md\"
                    OUTPUT_FILE \"${PROJECT_BINARY_DIR}/packaging/changelog.gz\"
                    COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME changelog)
endif()

# The notice that every copy carries, in Debian's machine-readable copyright format: the holder
# and the licence terms are taken from LICENSE, so that the two cannot drift apart. In a License
# paragraph every line of the text is indented by a space and an empty line is written as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _redirector_license)
if(NOT _redirector_license MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no copyright line")
endif()
set(_redirector_holder "${CMAKE_MATCH_1}")
string(FIND "${_redirector_license}" "Permission is hereby granted" _redirector_terms_start)
if(_redirector_terms_start LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the MIT licence terms")
endif()
string(SUBSTRING "${_redirector_license}" ${_redirector_terms_start} -1 _redirector_terms)
string(STRIP "${_redirector_terms}" _redirector_terms)
string(REPLACE "\n\n" "\n.\n" _redirector_terms "${_redirector_terms}")
string(REPLACE "\n" "\n " _redirector_terms "${_redirector_terms}")
set(_redirector_copyright ${PROJECT_BINARY_DIR}/packaging/copyright)
file(WRITE ${_redirector_copyright} "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: redirector
Upstream-Contact: ${REDIRECTOR_PACKAGE_MAINTAINER}

Files: *
Copyright: ${_redirector_holder}
License: MIT

License: MIT
 ${_redirector_terms}
")
install(FILES ${_redirector_copyright} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# LICENSE itself goes with every other installation; the Debian package leaves it out (it is not
# in CPACK_COMPONENTS_ALL), as Debian keeps the licence in the copyright file alone.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)

# ---------------------------------------------------------------------------------------------
# Debian package.
#
# Files that only the package carries (its change log and maintainer scripts) are generated here
# and kept out of a plain `cmake --install`: the change log through a component that is only
# installed when cpack asks for it.
set(_redirector_debian ${PROJECT_BINARY_DIR}/packaging/debian)
set(_redirector_deb_release 1)

# One entry per packaged version. SOURCE_DATE_EPOCH, when set, fixes the date, so that the
# package is reproducible.
string(TIMESTAMP _redirector_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_redirector_debian}/changelog.Debian "\
redirector (${PROJECT_VERSION}-${_redirector_deb_release}) unstable; urgency=medium

  * Package of release ${PROJECT_VERSION}; the changes are listed in
    /usr/share/doc/redirector/changelog.gz.

 -- ${REDIRECTOR_PACKAGE_MAINTAINER}  ${_redirector_date}
")
install(CODE "
  execute_process(COMMAND \"${REDIRECTOR_GZIP}\" -9 -n -c \"${_redirector_debian}/changelog.Debian\"
                  OUTPUT_FILE \"${_redirector_debian}/changelog.Debian.gz\"
                  COMMAND_ERROR_IS_FATAL ANY)"
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${_redirector_debian}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# Maintainer scripts as Debian's own helpers write them for units that are shipped but neither
# enabled nor started on installation: the two units are alternatives that bind the same port,
# so the administrator picks one and enables it. An upgrade restarts the one that runs; removal
# stops it and masks both, until the package is installed again or purged; purge forgets them.
set(_redirector_units "redirector.service redirector-dynamic.service")
file(WRITE ${_redirector_debian}/postinst "#!/bin/sh
set -e
if [ \"$1\" = configure ] || [ \"$1\" = abort-upgrade ] || [ \"$1\" = abort-deconfigure ] ||
   [ \"$1\" = abort-remove ]; then
\tfor unit in ${_redirector_units}; do
\t\tif deb-systemd-helper debian-installed \"$unit\"; then
\t\t\t# Removal (without purge) masked it: installed again, it is the administrator's again.
\t\t\tdeb-systemd-helper unmask \"$unit\" >/dev/null || true
\t\t\tif deb-systemd-helper --quiet was-enabled \"$unit\"; then
\t\t\t\tdeb-systemd-helper enable \"$unit\" >/dev/null || true
\t\t\tfi
\t\tfi
\t\tdeb-systemd-helper update-state \"$unit\" >/dev/null || true
\tdone
\tif [ -d /run/systemd/system ]; then
\t\tsystemctl --system daemon-reload >/dev/null || true
\t\tif [ -n \"$2\" ]; then
\t\t\tdeb-systemd-invoke try-restart ${_redirector_units} >/dev/null || true
\t\tfi
\tfi
fi
")
file(WRITE ${_redirector_debian}/prerm "#!/bin/sh
set -e
if [ -z \"\${DPKG_ROOT:-}\" ] && [ \"$1\" = remove ] && [ -d /run/systemd/system ]; then
\tdeb-systemd-invoke stop ${_redirector_units} >/dev/null || true
fi
")
file(WRITE ${_redirector_debian}/postrm "#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ \"$1\" = remove ]; then
\tsystemctl --system daemon-reload >/dev/null || true
fi
if [ \"$1\" = remove ] && command -v deb-systemd-helper >/dev/null; then
\tdeb-systemd-helper mask ${_redirector_units} >/dev/null || true
fi
if [ \"$1\" = purge ] && command -v deb-systemd-helper >/dev/null; then
\tdeb-systemd-helper purge ${_redirector_units} >/dev/null || true
\tdeb-systemd-helper unmask ${_redirector_units} >/dev/null || true
fi
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME redirector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the redirector developers")
set(CPACK_PACKAGE_CONTACT "${REDIRECTOR_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Everything in one package, the Debian-only component included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

set(CPACK_DEBIAN_PACKAGE_NAME redirector)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${_redirector_deb_release})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REDIRECTOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis, then the extended description; cpack indents every line by one space itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "redirect plain HTTP requests to an HTTPS port
redirector listens for plain HTTP on one TCP port and answers every request
with a 302 redirect to the HTTPS service on another port of the same host,
keeping the path and the query. It names the host that the client asked for
when that host passes a strict syntax check, and otherwise the IP address on
which the connection arrived.
.
Started as root, it binds its port and then runs as user and group 65534.
Two systemd units are included, neither enabled: redirector.service starts
it as root, redirector-dynamic.service as a dynamic user with only the
capability to bind low ports.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_redirector_debian}/postinst ${_redirector_debian}/prerm ${_redirector_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
