# Signal ping-pong, pipe throughput and exec latency: signalrally, spawnstorm, conduitrate, clockspread.

# A target for clockspread that leaves a trace of every run. Started 999 times a run, it is
# built without the sanitizers, whose start-up would be most of the test's time.
add_test_program(clockspread_target ${CMAKE_CURRENT_LIST_DIR}/clockspread_target.cpp PLAIN)

add_unit_test(signal_pingpong_test ${CMAKE_CURRENT_LIST_DIR}/signal_pingpong_test.cpp
    LIBS test_support)
add_dependencies(signal_pingpong_test signalrally spawnstorm faults)

add_unit_test(pipe_exec_timing_test ${CMAKE_CURRENT_LIST_DIR}/pipe_exec_timing_test.cpp
    LIBS test_support)
add_dependencies(pipe_exec_timing_test conduitrate clockspread clockspread_target faults)
