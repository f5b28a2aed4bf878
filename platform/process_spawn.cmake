#Starting programs : system version, CreateProcessA, ShellExecuteA.
target_sources(quillory_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR} / process_spawn.cpp)
