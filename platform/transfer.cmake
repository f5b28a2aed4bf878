# The background-copy service and the shell's folder and token calls.
target_sources(quillory_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shell_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/attempt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/bits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/guid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer/writer.cpp)
target_link_libraries(quillory_platform PUBLIC CURL::libcurl)
