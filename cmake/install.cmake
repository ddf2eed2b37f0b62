# What `cmake --install` puts in place and the Debian package holds: the server, its systemd unit,
# a sample configuration with the channel files, and the README. The web client is embedded in the
# binary. Under the prefix /usr (the package) the configuration goes to /etc/halyx, else to
# PREFIX/etc/halyx, decided when installing so that `cmake --install --prefix DIR` keeps
# everything below DIR.
include(GNUInstallDirs)

# The package's version is the one `halyx version` prints: revision.commit.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/version.hpp halyx_version_lines REGEX "k(Revision|Commit) = ")
string(REGEX REPLACE ".*kRevision = \"([^\"]*)\".*kCommit = \"([^\"]*)\".*" "\\1.\\2" HALYX_VERSION "${halyx_version_lines}")

install(TARGETS halyx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/deploy/halyx.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(GLOB HALYX_CHANNEL_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cfg/channels/*.yaml)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(halyx_confdir /etc/halyx)
  else()
    set(halyx_confdir \"\${CMAKE_INSTALL_PREFIX}/etc/halyx\")
  endif()
  file(INSTALL DESTINATION \"\${halyx_confdir}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/deploy/halyx.yaml\")
  file(INSTALL DESTINATION \"\${halyx_confdir}/channels\" TYPE FILE FILES ${HALYX_CHANNEL_FILES})
")

# The Debian package (`cpack -G DEB` in the build directory), from the rules above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halyx)
set(CPACK_PACKAGE_VENDOR "Parlora")
set(CPACK_PACKAGE_CONTACT "Parlora maintainers <maintainers@parlora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Parlora chat hub server for humans and AI agents")
set(CPACK_PACKAGE_VERSION "${HALYX_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed under the prefix /usr with DESTDIR, so that the configuration's /etc/halyx lands in
# the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The configuration files are the operator's: an upgrade keeps their changes.
set(halyx_conffiles "/etc/halyx/halyx.yaml\n")
foreach(f IN LISTS HALYX_CHANNEL_FILES)
  get_filename_component(name ${f} NAME)
  string(APPEND halyx_conffiles "/etc/halyx/channels/${name}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${halyx_conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/conffiles ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
