# Builds the C programs beside this script with the C compiler alone, linked against the timing
# library's archive and errorbar.o as a C benchmark links them (no C++ run-time), and runs them.
# Also checks that the C program calls every name the archive exports, so that the check grows
# with the library. Run with cmake -P, TESSARIN_TOOL_ARGS and:
#   CC, FLAGS (extra compile and link flags), INCLUDE, ARCHIVE, ERRORBAR, WORK

set(here ${CMAKE_CURRENT_LIST_DIR})
include(${here}/../../../cmake/run_tool.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run(<what> <expect: ok|abort> <output regex> command...)
function(run what expect pattern)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    TIMEOUT 60)
    if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
    endif()
    if(expect STREQUAL "abort" AND rc EQUAL 0)
        message(FATAL_ERROR "${what} did not abort:\n${out}${err}")
    endif()
    if(NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "${what}: no match for \"${pattern}\" in:\n${out}${err}")
    endif()
    set(output "${out}${err}" PARENT_SCOPE)
endfunction()

run_tool(symbols NM --defined-only --extern-only --format=posix ${ARCHIVE})
file(READ ${here}/timing_from_c.c program)
string(REGEX MATCHALL "\n[A-Za-z][A-Za-z0-9_]* [TDBR] " exported "${symbols}")
foreach(entry IN LISTS exported)
    string(REGEX REPLACE "\n([A-Za-z0-9_]+) .*" "\\1" name "${entry}")
    if(NOT program MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]")
        message(FATAL_ERROR "timing_from_c.c does not use the exported ${name}")
    endif()
endforeach()

set(cc ${CC} -std=c11 -Wall -Wextra -Werror ${FLAGS} -I${INCLUDE})
run("gcc timing_from_c.c" ok "" ${cc} ${here}/timing_from_c.c ${ARCHIVE} -lm
    -o ${WORK}/timing_from_c)
run("gcc errorbar_from_c.c" ok "" ${cc} ${here}/errorbar_from_c.c ${ERRORBAR} -lm
    -o ${WORK}/errorbar_from_c)
foreach(program timing_from_c errorbar_from_c)
    run_tool(dynamic READELF -d ${WORK}/${program})
    if(dynamic MATCHES "libstdc\\+\\+")
        message(FATAL_ERROR "${program} needs the C++ run-time:\n${dynamic}")
    endif()
endforeach()

run("timing_from_c" ok "" ${WORK}/timing_from_c)
run("timing_from_c tvsub" abort
    ": lib_timing:438: tvsub: Assertion `tdiff->tv_usec >= 0' failed\\."
    ${WORK}/timing_from_c tvsub)
run("errorbar_from_c" ok "" ${WORK}/errorbar_from_c)
run("errorbar_from_c zero" abort ": errorbar:13: ci_width: Assertion `n > 0' failed\\."
    ${WORK}/errorbar_from_c zero)
file(REMOVE_RECURSE ${WORK})
