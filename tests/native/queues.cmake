# Message-queue timing and library-OS extension tests: postrate, queuebirth, postkeep, birthkeep, cagemaker.

# Scripted faults for the queue programs, loaded with LD_PRELOAD.
add_library(call_faults MODULE ${CMAKE_CURRENT_LIST_DIR}/call_faults.cpp)
set_target_properties(call_faults PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(call_faults PRIVATE ${CMAKE_DL_LIBS})

if(TESSARIN_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
        OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# add_queue_test(name source...): a test of programs that touch System V queues, with the queue
# helpers and the scripted faults. Queue tests take turns: queues and keys are machine-wide.
function(add_queue_test name)
    add_unit_test(${name} ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/queue_runs.cpp
        LIBS test_support
        PROPERTIES RESOURCE_LOCK sysv_queues)
    target_compile_definitions(${name} PRIVATE CALL_FAULTS_LIB="$<TARGET_FILE:call_faults>")
    if(TESSARIN_SANITIZE)
        # A preloaded library may only follow the sanitizer runtime of a sanitized program.
        target_compile_definitions(${name} PRIVATE PRELOAD_FIRST="${asan_runtime}")
    endif()
    add_dependencies(${name} call_faults)
endfunction()

add_queue_test(queue_programs_test
    ${CMAKE_CURRENT_LIST_DIR}/postrate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/queuebirth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keep_test.cpp)
add_dependencies(queue_programs_test postrate queuebirth postkeep birthkeep)

add_unit_test(cagemaker_test ${CMAKE_CURRENT_LIST_DIR}/cagemaker_test.cpp LIBS test_support)
add_dependencies(cagemaker_test cagemaker)
