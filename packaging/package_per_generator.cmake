# Read by cpack for each generator: the .debs carry the publisher's and the
# Linux player's files under /usr, the zip the Windows player's at its root.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL windows)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_COMPONENTS_ALL publisher player)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
