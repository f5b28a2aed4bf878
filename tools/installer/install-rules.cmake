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
# The menu entry names the launcher where it was installed: written at install
# time, when the prefix given to `cmake --install --prefix` is known.
install(CODE "
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/quillory.desktop\")
  message(STATUS \"Installing: \${entry}\")
  file(WRITE \${entry} \"[Desktop Entry]\\nType=Application\\nName=Quillory\\n\"
    \"Comment=Starts and updates Kestrelon\\n\"
    \"Exec=\\\"\${CMAKE_INSTALL_PREFIX}/${quillory_app_dir}/quillory\\\"\\n\"
    \"Icon=quillory\\nTerminal=false\\nCategories=Utility;\\nStartupNotify=false\\n\")
")
