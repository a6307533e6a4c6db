# Process, clone, exec and thread tests: dozemany, idrush, relauncher, inheritee, static, mutexduel, twocounter, napthreads, greetthreads.
add_unit_test(process_programs_test ${CMAKE_CURRENT_LIST_DIR}/process_programs_test.cpp
    LIBS test_support)
add_unit_test(exec_programs_test ${CMAKE_CURRENT_LIST_DIR}/exec_programs_test.cpp
    LIBS test_support)
add_unit_test(thread_programs_test ${CMAKE_CURRENT_LIST_DIR}/thread_programs_test.cpp
    LIBS test_support)
