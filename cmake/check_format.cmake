# cmake -DSOURCE=dir -DCLANG_FORMAT=program -P check_format.cmake
# Fails when a C or C++ file of the tree differs from the tree's .clang-format: the files git
# tracks in a checkout, every such file outside the build trees otherwise.
if(NOT CLANG_FORMAT)
    message(FATAL_ERROR "clang-format not found: ./suite test installs it")
endif()

execute_process(COMMAND git -C ${SOURCE} ls-files -- *.c *.cpp *.h
    OUTPUT_VARIABLE listed RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0)
    string(STRIP "${listed}" listed)
    string(REPLACE "\n" ";" files "${listed}")
    list(TRANSFORM files PREPEND ${SOURCE}/)
else()
    file(GLOB_RECURSE files ${SOURCE}/*.c ${SOURCE}/*.cpp ${SOURCE}/*.h)
    list(FILTER files EXCLUDE REGEX "^${SOURCE}/build[^/]*/")
endif()

execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
    WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc ERROR_VARIABLE report)
if(NOT rc EQUAL 0)
    string(REGEX MATCHALL "[^\n]*: error:" places "${report}")
    list(TRANSFORM places REPLACE ":[0-9]+:[0-9]+: error:$" "")
    list(REMOVE_DUPLICATES places)
    list(JOIN places "\n  " places)
    message(FATAL_ERROR "files that differ from .clang-format (clang-format -i fixes them):\n"
        "  ${places}")
endif()
