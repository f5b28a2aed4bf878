target_sources(quillory_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/instance.cpp)
