# The background-copy service and the shell's folder and token calls.
target_sources(quillory_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shell_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/bits_com.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/record.cpp)
target_link_libraries(quillory_platform PRIVATE CURL::libcurl)
