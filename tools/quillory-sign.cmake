add_executable(quillory-sign ${CMAKE_CURRENT_LIST_DIR}/quillory-sign.cpp)
target_link_libraries(quillory-sign PRIVATE quillory_signing quillory_platform)
