# Debian packages of the node and the desktop client: `cpack -G DEB` in the
# build folder (one package per component).
set(CPACK_PACKAGE_NAME quillvane)
set(CPACK_PACKAGE_VENDOR "Quillvane")
set(CPACK_PACKAGE_CONTACT "Quillvane maintainers <maintainers@quillvane.invalid>")
set(CPACK_PACKAGE_VERSION "0.1.0")
set(CPACK_GENERATOR DEB)
# The package's paths are the ones the unit file was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL node client)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_NODE_PACKAGE_NAME quillvane-node)
set(CPACK_COMPONENT_NODE_DESCRIPTION "Quillvane node: the server end of Quillvane tunnels")
# The shared libraries' packages come from dpkg-shlibdeps; adduser for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_NODE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/node/packaging/postinst;${PROJECT_SOURCE_DIR}/node/packaging/conffiles")
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quillvane)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "Quillvane desktop VPN client")
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "iproute2")
# Packaging builds only what a component installs, not the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
