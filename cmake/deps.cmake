# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
# libcups (its ipp_t API only) has no pkg-config file on Debian 12.
find_library(CUPS_LIBRARY cups REQUIRED)
find_path(CUPS_INCLUDE_DIR cups/ipp.h REQUIRED)
add_library(tp_cups INTERFACE)
target_link_libraries(tp_cups INTERFACE ${CUPS_LIBRARY})
target_include_directories(tp_cups INTERFACE ${CUPS_INCLUDE_DIR})
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# qpdf's library (its C API), in the page counting program only.
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
# The queues' DNS-SD announcements: Avahi's client library (D-Bus to avahi-daemon).
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
# libpng: previews of raster documents.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# sd_notify: readiness and stopping reported to systemd (Type=notify).
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# MIT Kerberos with its GSSAPI library: the domain binds of the directory.
# QR codes on the release screen (release from a phone).
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(KRB5_GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi krb5)

# net-snmp ships net-snmp-config rather than a pkg-config file.
find_program(NETSNMP_CONFIG net-snmp-config REQUIRED)
execute_process(COMMAND ${NETSNMP_CONFIG} --netsnmp-libs OUTPUT_VARIABLE NETSNMP_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(tp_netsnmp INTERFACE)
separate_arguments(NETSNMP_LIB_LIST UNIX_COMMAND "${NETSNMP_LIBS}")
target_link_libraries(tp_netsnmp INTERFACE ${NETSNMP_LIB_LIST})
