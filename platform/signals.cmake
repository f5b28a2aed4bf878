# Quit requests that arrive as signals.
target_sources(quillory_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/signals.cpp)
