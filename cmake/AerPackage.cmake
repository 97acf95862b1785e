# The Debian package (`make package`, i.e. cpack -G DEB in the build directory).
#
# It installs under /usr whatever prefix the build was configured with (the files carry no
# prefix, see AerInstall.cmake), depends on the libraries its files link (dpkg-shlibdeps) and on
# passwd for groupadd, and carries the maintainer scripts of packaging/deb: the group aerlo, the
# system root /var/lib/aerlo through `aersys install`, the service.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME aerlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual COM ports carried over TCP/IP to Aerlo serial gateways")
set(CPACK_PACKAGE_DESCRIPTION "Aerlo gives the host virtual serial ports whose bytes, settings and line
status travel over TCP/IP (plain, TLS, redundant or device-initiated connections) to the serial
ports of remote Aerlo devices. The daemon aersys runs the port driver and the relay service and
presents every COM port as a tty; members of the group aerlo may use the ports.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Aerlo developers <aerlo@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${AER_PKGLIBDIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
