# Install rules for an installation from source (the Debian package in debian/ takes only the
# binary from them; its helpers install the rest).
#
#   cmake --install <build> [--prefix /usr/local]      (DESTDIR is honoured)
#
# The binary goes to sbin (a daemon that root starts), the man page to man8, the systemd units
# to lib/systemd/system under the prefix and the documents to share/doc/redirector. The units in
# the tree name /usr/sbin/redirector, so that they can be copied and verified as they are; the
# installed copies name the binary under the prefix that the installation actually uses.
include(GNUInstallDirs)

set(REDIRECTOR_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the prefix or absolute")
option(REDIRECTOR_COMPRESS_MANPAGE "Install the man page compressed with gzip" ON)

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
# only then is the prefix known for sure (--prefix may differ from CMAKE_INSTALL_PREFIX).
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
    file(MAKE_DIRECTORY \"${PROJECT_BINARY_DIR}/packaging\")
    execute_process(COMMAND \"${REDIRECTOR_GZIP}\" -9 -n -c \"${PROJECT_SOURCE_DIR}/CHANGELOG.md\"
                    OUTPUT_FILE \"${PROJECT_BINARY_DIR}/packaging/changelog.gz\"
                    COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME changelog)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
