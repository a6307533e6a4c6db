# Signal ping-pong, pipe throughput and exec latency: signalrally, spawnstorm, conduitrate, clockspread.

# A target for clockspread that leaves a trace of every run. Started 999 times a run, it is
# built without the sanitizers, whose start-up would be most of the test's time.
add_test_program(clockspread_target ${CMAKE_CURRENT_LIST_DIR}/clockspread_target.cpp PLAIN)

# Failed pipes and forks and a scripted clock, preloaded into the programs under test.
add_library(signals_fault_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/fault_shim.cpp)
set_target_properties(signals_fault_shim PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(signals_fault_shim PRIVATE ${CMAKE_DL_LIBS})

add_unit_test(signal_pingpong_test ${CMAKE_CURRENT_LIST_DIR}/signal_pingpong_test.cpp
    LIBS test_support)
add_dependencies(signal_pingpong_test signalrally spawnstorm signals_fault_shim)

add_unit_test(pipe_exec_timing_test ${CMAKE_CURRENT_LIST_DIR}/pipe_exec_timing_test.cpp
    LIBS test_support)
add_dependencies(pipe_exec_timing_test conduitrate clockspread clockspread_target
    signals_fault_shim)
