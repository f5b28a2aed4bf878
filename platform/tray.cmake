# Window messages and the notification area: the shell surface, icon handles
# and the desktop back end's parts.
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET GLOBAL dbusmenu-glib-0.4)
target_sources(quillory_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_sni.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_dbusmenu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_notify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_xembed.cpp)
target_link_libraries(quillory_platform PRIVATE PkgConfig::GIO PkgConfig::NOTIFY)
target_link_libraries(quillory_platform PRIVATE PkgConfig::DBUSMENU)
