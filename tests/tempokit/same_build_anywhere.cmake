# Builds the suite's shipped binaries (programs in bin/, shared libraries in lib/, relocatable
# objects in obj/) from two copies of the checkout in two different directories, and checks that
# they come out identical and that neither holds its checkout's or build tree's absolute path.
# Run with cmake -P and:
#   SOURCE (the checkout), REFERENCE (a configured build tree whose bin/, lib/ and obj/ name the
#   binaries), BUILD_TYPE, SANITIZE (ON or OFF), WORK (a directory of its own, replaced)

# Leaves nothing behind, also when it fails.
macro(fail text)
    file(REMOVE_RECURSE ${WORK})
    message(FATAL_ERROR "${text}")
endmacro()

file(REMOVE_RECURSE ${WORK})
# Paths of different lengths, so that nothing can be padded to match.
set(copies ${WORK}/a/src ${WORK}/copy-bb/checkout)

file(GLOB shipped RELATIVE ${REFERENCE} ${REFERENCE}/bin/* ${REFERENCE}/lib/* ${REFERENCE}/obj/*)
set(targets "")
foreach(file IN LISTS shipped)
    if(NOT IS_SYMLINK ${REFERENCE}/${file})
        list(APPEND targets ${file})
    endif()
endforeach()
if(NOT targets)
    fail("no shipped binaries found in ${REFERENCE}")
endif()

file(GLOB entries RELATIVE ${SOURCE} ${SOURCE}/* ${SOURCE}/.[!.]*)
foreach(dir IN LISTS copies)
    file(MAKE_DIRECTORY ${dir})
    foreach(entry IN LISTS entries)
        if(NOT entry MATCHES "^(build.*|\\.git)$")
            file(COPY ${SOURCE}/${entry} DESTINATION ${dir})
        endif()
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -G Ninja -S ${dir} -B ${dir}/build
                            -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DTESSARIN_SANITIZE=${SANITIZE}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 240)
    if(NOT rc EQUAL 0)
        fail("configuring ${dir} failed (${rc}):\n${out}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}/build --target ${targets}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 600)
    if(NOT rc EQUAL 0)
        fail("building in ${dir} failed (${rc}):\n${out}")
    endif()
endforeach()

list(GET copies 0 first)
list(GET copies 1 second)
set(faults "")
foreach(file IN LISTS targets)
    foreach(dir IN LISTS copies)
        file(STRINGS ${dir}/build/${file} paths REGEX "${dir}")
        if(paths)
            list(GET paths 0 example)
            string(APPEND faults "${dir}/build/${file} holds its path: ${example}\n")
        endif()
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                            ${first}/build/${file} ${second}/build/${file} RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
        string(APPEND faults "${file} differs between the two builds\n")
    endif()
endforeach()
if(faults)
    fail("${faults}")
endif()
list(LENGTH targets count)
message(STATUS "${count} shipped binaries identical from two directories")
file(REMOVE_RECURSE ${WORK})
