# Message-queue timing and library-OS extension tests: postrate, queuebirth, postkeep, birthkeep, cagemaker.
add_executable(postrate ${CMAKE_CURRENT_LIST_DIR}/postrate.cpp)
add_executable(queuebirth ${CMAKE_CURRENT_LIST_DIR}/queuebirth.cpp)

# The library-OS extension tests link libmurex by its soname and find it beside bin/ in lib/,
# wherever the build tree is.
foreach(program postkeep birthkeep cagemaker)
    add_executable(${program} ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp)
    target_link_libraries(${program} PRIVATE murex)
    set_target_properties(${program} PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
endforeach()
