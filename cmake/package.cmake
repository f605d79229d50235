# The Debian package, made by CPack's DEB generator (cpack -G DEB in the
# build folder): the program and its page counting helper in
# /opt/tarnwey-print, its systemd unit in
# /lib/systemd/system (neither enabled nor started by the package: the
# set-up pairs first), the manual page, and Depends worked out from the
# programs' shared libraries by dpkg-shlibdeps (qpdf's library among them,
# for the helper). The postinst makes the service's system user. scripts/package.sh builds
# and checks it.
set(tp_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(tp_pkg_out ${CMAKE_BINARY_DIR}/package)

# Debian wants the manual page and the changelog compressed, reproducibly.
add_custom_command(
  OUTPUT ${tp_pkg_out}/tarnwey-print.1.gz ${tp_pkg_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tp_pkg_out}
  COMMAND gzip -9n -c ${tp_pkg}/tarnwey-print.1 > ${tp_pkg_out}/tarnwey-print.1.gz
  COMMAND gzip -9n -c ${tp_pkg}/debian/changelog > ${tp_pkg_out}/changelog.gz
  DEPENDS ${tp_pkg}/tarnwey-print.1 ${tp_pkg}/debian/changelog
  VERBATIM)
add_custom_target(package-files ALL DEPENDS ${tp_pkg_out}/tarnwey-print.1.gz ${tp_pkg_out}/changelog.gz)

install(TARGETS tarnwey-print tarnwey-pagecount RUNTIME DESTINATION opt/tarnwey-print)
install(FILES ${tp_pkg}/tarnwey-print.service DESTINATION lib/systemd/system)
install(FILES ${tp_pkg_out}/tarnwey-print.1.gz DESTINATION usr/share/man/man1)
install(FILES ${tp_pkg}/debian/copyright ${tp_pkg_out}/changelog.gz DESTINATION usr/share/doc/tarnwey-print)
install(FILES ${tp_pkg}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME tarnwey-print)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwey-print)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarnwey Print developers <print@tarnwey.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "site print server: held printing, release at the machine, scan routing")
set(CPACK_PACKAGE_DESCRIPTION
    "Holds print jobs until people release them at a machine, and routes scans.\n\
Computers print to its IPP queues; each job waits until its owner signs in\n\
at a copier's release screen (card, PIN or password) and releases it there.\n\
Scans sent by copiers over SMTP go to folders, e-mail or cloud storage.\n\
The package neither enables nor starts the service: sudo\n\
/opt/tarnwey-print/tarnwey-print setup pairs the server with its portal\n\
and starts it.")
# passwd for useradd: the postinst makes the service's system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# avahi-daemon: the responder through which the queues announce themselves
# (without it the server logs once and runs on); poppler-utils: pdftoppm
# draws the first-page previews of PDFs (without it PDFs show their type's
# icon on the release screen).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "media-types, avahi-daemon, poppler-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tp_pkg}/debian/postinst ${tp_pkg}/debian/prerm ${tp_pkg}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
