# Build helpers shared by every folder.

# add_unit_test(name source... [LIBS lib...] [PROPERTIES prop value...])
# One GoogleTest executable; its tests are discovered so CTest runs and reports each one.
function(add_unit_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS;PROPERTIES")
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main)
    # Designated initializers that leave fields at their defaults are how tests set options.
    target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 600 ${arg_PROPERTIES})
endfunction()

# add_test_program(name source... [LIBS lib...] [PRELOAD] [PLAIN] [PAL [FORMATTER]])
# A program that tests start beside the program under test (a peer, a target, a launcher), or
# with PRELOAD a library they load into it with LD_PRELOAD; either lands in build/tests. PLAIN
# builds it without the sanitizers, for what must start or load ahead of their runtime. PAL
# builds a program on the platform layer alone (add_pal_program, FORMATTER as there).
function(add_test_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "PRELOAD;PLAIN;PAL" "" "LIBS")
    if(arg_PRELOAD)
        add_library(${name} SHARED ${arg_UNPARSED_ARGUMENTS})
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    else()
        if(arg_PAL)
            add_pal_program(${name} ${arg_UNPARSED_ARGUMENTS}) # FORMATTER passes through
        else()
            add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
        endif()
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    endif()
    if(arg_LIBS)
        target_link_libraries(${name} PRIVATE ${arg_LIBS})
    endif()
    if(arg_PLAIN)
        without_sanitizers(${name})
    endif()
endfunction()

# add_relocatable_object(name source... [KEEP symbol...] [LIBS lib...])
# Delivers obj/<name>.o, one relocatable object linked with -r from the sources. With KEEP,
# every other global symbol is made local, so the object exports exactly those names.
# Also defines the OBJECT library <name>_parts, which tests link as the object is linked.
function(add_relocatable_object name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "KEEP;LIBS")
    add_library(${name}_parts OBJECT ${arg_UNPARSED_ARGUMENTS})
    if(arg_LIBS)
        target_link_libraries(${name}_parts PUBLIC ${arg_LIBS})
    endif()
    set(out ${TESSARIN_OBJ_DIR}/${name}.o)
    set(keep_args "")
    foreach(sym IN LISTS arg_KEEP)
        list(APPEND keep_args --keep-global-symbol=${sym})
    endforeach()
    if(keep_args)
        set(localise COMMAND ${CMAKE_OBJCOPY} ${keep_args} ${out})
    else()
        set(localise "")
    endif()
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_LINKER} -r -o ${out} $<TARGET_OBJECTS:${name}_parts>
        ${localise}
        DEPENDS ${name}_parts $<TARGET_OBJECTS:${name}_parts>
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${name}_object ALL DEPENDS ${out})
endfunction()

# add_benchmark(name source... [LIBS lib...]): a benchmark program in build/bench/.
function(add_benchmark name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS")
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
endfunction()

# without_sanitizers(target): builds one target without the sanitizers of the sanitizer build,
# for programs and libraries that must start where their runtimes cannot, or that are only test
# fixtures whose checking would cost time and test nothing.
function(without_sanitizers target)
    if(NOT TESSARIN_SANITIZE)
        return()
    endif()
    foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
        get_target_property(opts ${target} ${prop})
        if(opts)
            list(REMOVE_ITEM opts ${TESSARIN_SANITIZER_FLAGS})
            set_target_properties(${target} PROPERTIES ${prop} "${opts}")
        endif()
    endforeach()
endfunction()

# The toolchain's binary tools that build-level checks run, under one set of names: TESSARIN_NM,
# TESSARIN_READELF and TESSARIN_OBJDUMP. target_tool_definitions(target) gives them to C++ code
# as string macros; cmake -P scripts get them as TESSARIN_TOOL_ARGS and run them with run_tool
# (run_tool.cmake).
set(tessarin_tools NM READELF OBJDUMP)
set(TESSARIN_TOOL_ARGS "")
foreach(tool IN LISTS tessarin_tools)
    list(APPEND TESSARIN_TOOL_ARGS -DTESSARIN_${tool}=${CMAKE_${tool}})
endforeach()

function(target_tool_definitions target)
    foreach(tool IN LISTS tessarin_tools)
        target_compile_definitions(${target} PRIVATE TESSARIN_${tool}="${CMAKE_${tool}}")
    endforeach()
endfunction()

# The platform-layer formatter's sources and header folder: built freestanding for the programs,
# hosted inside namespace pal_lib for its tests, its fuzzer and its benchmark.
set(PAL_LIB_DIR ${PROJECT_SOURCE_DIR}/pal/lib)
set(pal_formatter_sources ${PAL_LIB_DIR}/stdlib/printfmt.cpp ${PAL_LIB_DIR}/string/strlen.cpp)

# pal_freestanding(target): no C library, no start-up files, no sanitizers, nothing that the
# compiler could turn into a library call behind our back (loops into memset, stack checks).
# Symbols stay hidden, so that a program's own snprintf or strlen never stands in for the C
# library's inside libquern.
function(pal_freestanding target)
    without_sanitizers(${target})
    target_compile_options(${target} PRIVATE -ffreestanding -fno-builtin -fno-stack-protector
        -fno-tree-loop-distribute-patterns -fvisibility=hidden
        "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>")
    target_link_options(${target} PRIVATE -nostdlib -Wl,--no-undefined)
endfunction()

# add_pal_program(name source... [FORMATTER])
# A program that runs on the platform layer alone: freestanding, entered at user_start's
# _start, linked against libquern and nothing else. FORMATTER adds snprintf and the string
# lengths (pal_lib.h). Programs land in build/bin/, those made by add_test_program in build/tests.
# Registers the test <name>.imports_only_libquern, which checks the built program.
function(add_pal_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "FORMATTER" "" "")
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:pal_user_start>)
    if(arg_FORMATTER)
        target_sources(${name} PRIVATE $<TARGET_OBJECTS:pal_printfmt>)
        target_link_libraries(${name} PRIVATE pal_lib_headers)
    endif()
    pal_freestanding(${name})
    target_link_libraries(${name} PRIVATE pal_headers quern)
    add_test(NAME ${name}.imports_only_libquern
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> ${TESSARIN_TOOL_ARGS}
            -P ${PROJECT_SOURCE_DIR}/pal/check_imports.cmake)
endfunction()

# target_link_handler_objects(target name...)
# Links the delivered handler objects themselves, localised as they ship, into a test or
# benchmark. They join the target's own objects, ahead of every library that serves them.
function(target_link_handler_objects target)
    foreach(name IN LISTS ARGN)
        set(object ${TESSARIN_OBJ_DIR}/${name}.o)
        set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
        target_sources(${target} PRIVATE ${object})
        add_dependencies(${target} ${name}_object)
    endforeach()
    target_link_libraries(${target} PRIVATE shim_headers)
endfunction()
