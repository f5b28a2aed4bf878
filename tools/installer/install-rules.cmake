# `cmake --install` lays down the same tree as the installer: the launcher,
# its tools, the application library and jar and the launcher's icon and
# catalogues in LIBDIR/quillory, plus a menu entry and the icon for the
# desktop. DESTDIR is honoured.
include(GNUInstallDirs)
set(quillory_app_dir ${CMAKE_INSTALL_LIBDIR}/quillory)
install(TARGETS quillory quillory-reg quillory-quit RUNTIME DESTINATION ${quillory_app_dir})
install(TARGETS kestrelon LIBRARY DESTINATION ${quillory_app_dir})
get_target_property(quillory_jar kestrelon_jar JAR_FILE)
install(FILES ${quillory_jar} DESTINATION ${quillory_app_dir})
install(DIRECTORY ${QUILLORY_UI_DIR}/ DESTINATION ${quillory_app_dir}/ui)
install(FILES ${PROJECT_SOURCE_DIR}/tray/res/quillory.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
file(WRITE ${PROJECT_BINARY_DIR}/quillory.desktop
  "[Desktop Entry]\nType=Application\nName=Quillory\nComment=Starts and updates Kestrelon\n"
  "Exec=\"${CMAKE_INSTALL_FULL_LIBDIR}/quillory/quillory\"\nIcon=quillory\nTerminal=false\n"
  "Categories=Utility;\nStartupNotify=false\n")
install(FILES ${PROJECT_BINARY_DIR}/quillory.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
