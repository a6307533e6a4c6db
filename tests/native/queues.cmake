# Message-queue timing and library-OS extension tests: postrate, queuebirth, postkeep, birthkeep, cagemaker.

# add_queue_test(name source...): a test of programs that touch System V queues, with the queue
# helpers and the scripted faults. Queue tests take turns: queues and keys are machine-wide.
function(add_queue_test name)
    add_unit_test(${name} ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/queue_runs.cpp
        LIBS test_support
        PROPERTIES RESOURCE_LOCK sysv_queues)
    add_dependencies(${name} faults)
endfunction()

add_queue_test(queue_programs_test
    ${CMAKE_CURRENT_LIST_DIR}/postrate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queuebirth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keep_test.cpp)
add_dependencies(queue_programs_test postrate queuebirth postkeep birthkeep)

add_unit_test(cagemaker_test ${CMAKE_CURRENT_LIST_DIR}/cagemaker_test.cpp LIBS test_support)
add_dependencies(cagemaker_test cagemaker)
