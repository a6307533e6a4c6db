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

# add_test_program(name source... [LIBS lib...] [PRELOAD] [PLAIN])
# A program that tests start beside the program under test (a peer, a target, a launcher), or
# with PRELOAD a library they load into it with LD_PRELOAD; either lands in build/tests. PLAIN
# builds it without the sanitizers, for what must start or load ahead of their runtime.
function(add_test_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "PRELOAD;PLAIN" "" "LIBS")
    if(arg_PRELOAD)
        add_library(${name} SHARED ${arg_UNPARSED_ARGUMENTS})
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    else()
        add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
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
