# Install layout and the Debian package.
#   bin/quellix, bin/quellix-service, bin/quellix-scan (their own folders' rules), bin/quellix-launch
#   share/applications/quellix.desktop, share/icons/hicolor/256x256/apps/quellix.png
#   share/quellix/icon.png (the window reads icon.png from its working directory; the
#   launcher starts it there so the logo shows)
include(GNUInstallDirs)

configure_file(${CMAKE_CURRENT_LIST_DIR}/quellix.desktop.in
    ${CMAKE_BINARY_DIR}/packaging/quellix.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quellix.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quellix-launch.in
    ${CMAKE_BINARY_DIR}/packaging/quellix-launch @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/quellix-launch DESTINATION ${CMAKE_INSTALL_BINDIR})

if(EXISTS ${CMAKE_SOURCE_DIR}/icon.png)
    install(FILES ${CMAKE_SOURCE_DIR}/icon.png DESTINATION ${CMAKE_INSTALL_DATADIR}/quellix)
    # icon.png is 256 x 256; the theme folder must name its real size.
    install(FILES ${CMAKE_SOURCE_DIR}/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quellix.png)
endif()

set(CPACK_PACKAGE_NAME quellix)
set(CPACK_PACKAGE_VENDOR "Morvane AI")
set(CPACK_PACKAGE_CONTACT "Quellix maintainers <maintainers@${QUELLIX_MAKER_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Screen images for deepfakes before you trust them")
set(CPACK_PACKAGE_DESCRIPTION "Quellix uploads an image to an analysis service and shows \
a colour-coded verdict, a metadata summary and a risk assessment. The package also holds \
quellix-service, a local service that checks the provenance markers written into image files, \
and quellix-scan, which screens files and folders from the command line.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUELLIX_MAKER_HOST}")
# Shared libraries, the xcb and offscreen platform plugins among them (libqt6gui6), come
# from dpkg-shlibdeps; the emoji of the interface's texts need their font, and the history
# Qt's SQLite driver, a plugin that no program names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-color-emoji, libqt6sql6-sqlite")
# A native Wayland window, and the browser for the About dialog's website button.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, xdg-utils")
include(CPack)
