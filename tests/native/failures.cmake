# One table per kind of failure across the native programs: closed standard streams, a process
# and thread limit, a killed child, a descriptor limit.

# Sets up the failure's conditions and becomes the program. Built without the sanitizers: it
# must start with streams closed and limits set, and checks nothing itself.
add_test_program(limited_start ${CMAKE_CURRENT_LIST_DIR}/limited_start.cpp PLAIN)

# The queue programs are among them, so it takes its turn with the queue tests.
add_queue_test(failure_kinds_test ${CMAKE_CURRENT_LIST_DIR}/failure_kinds_test.cpp)
add_dependencies(failure_kinds_test limited_start faults postrate queuebirth postkeep
    birthkeep cagemaker signalrally spawnstorm conduitrate clockspread mutexduel twocounter
    napthreads greetthreads dozemany idrush rootcalc)
