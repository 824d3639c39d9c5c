# Install layout and the Debian package.
include(GNUInstallDirs)

configure_file(${CMAKE_CURRENT_LIST_DIR}/quellix.desktop.in
    ${CMAKE_BINARY_DIR}/packaging/quellix.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quellix.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/quellix-launch DESTINATION ${CMAKE_INSTALL_BINDIR})

# The window reads icon.png from its working directory; the desktop entry starts it in
# the data folder so the logo shows.
if(EXISTS ${CMAKE_SOURCE_DIR}/icon.png)
    install(FILES ${CMAKE_SOURCE_DIR}/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/quellix)
    install(FILES ${CMAKE_SOURCE_DIR}/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quellix.png)
endif()

if(TARGET quellix-service)
    install(TARGETS quellix-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_PACKAGE_NAME quellix)
set(CPACK_PACKAGE_VENDOR "Morvane AI")
set(CPACK_PACKAGE_CONTACT "Quellix maintainers <maintainers@${QUELLIX_MAKER_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Screen images for deepfakes before you trust them")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji")
include(CPack)
