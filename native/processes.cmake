# Process, clone, exec and thread tests: dozemany, idrush, relauncher, inheritee, static, mutexduel, twocounter, napthreads, greetthreads.
find_package(Threads REQUIRED)

foreach(prog dozemany idrush relauncher inheritee)
    add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.cpp)
endforeach()

foreach(prog mutexduel twocounter napthreads greetthreads)
    add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.cpp)
    target_link_libraries(${prog} PRIVATE Threads::Threads)
endforeach()

# The C library linked in whole. The sanitizer runtimes need the dynamic loader, so this one
# program is built without them in the sanitizer build.
add_executable(static ${CMAKE_CURRENT_LIST_DIR}/static.cpp)
without_sanitizers(static)
target_link_options(static PRIVATE -static)
