# Window messages and the notification area.
target_sources(quillory_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_sni.cpp)
target_link_libraries(quillory_platform PUBLIC PkgConfig::GIO PkgConfig::NOTIFY)
