# For cmake -P scripts given TESSARIN_TOOL_ARGS: runs the build's own binary tools.

# run_tool(<output variable> <NM|READELF|OBJDUMP> argument...)
# Runs the tool within a time limit and sets the variable to what it printed on standard output.
# A tool that fails ends the script with its command line and what it printed on standard error.
function(run_tool var tool)
    if(NOT TESSARIN_${tool})
        message(FATAL_ERROR "run_tool: TESSARIN_${tool} not given")
    endif()
    execute_process(COMMAND ${TESSARIN_${tool}} ${ARGN}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " args)
        message(FATAL_ERROR "${TESSARIN_${tool}} ${args} failed (${rc}):\n${err}")
    endif()
    set(${var} "${out}" PARENT_SCOPE)
endfunction()
