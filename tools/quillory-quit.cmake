add_executable(quillory-quit ${CMAKE_CURRENT_LIST_DIR}/quillory-quit.cpp)
target_link_libraries(quillory-quit PRIVATE quillory_platform)
