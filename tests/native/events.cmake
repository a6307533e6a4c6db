# Event-loop receiver and square-root calculator: eventecho, rootcalc.

# Cuts eventecho's writes short when preloaded. Built without the sanitizers: it is loaded
# ahead of their runtime and must not need it.
add_test_program(eventecho_short_writes ${CMAKE_CURRENT_LIST_DIR}/short_writes.cpp PRELOAD PLAIN)

add_unit_test(eventecho_test ${CMAKE_CURRENT_LIST_DIR}/eventecho_test.cpp LIBS test_support)
target_compile_definitions(eventecho_test PRIVATE
    EVENTECHO_SHORT_WRITES="$<TARGET_FILE:eventecho_short_writes>")
add_dependencies(eventecho_test eventecho eventecho_short_writes limited_start)

add_unit_test(rootcalc_test ${CMAKE_CURRENT_LIST_DIR}/rootcalc_test.cpp LIBS test_support)
add_dependencies(rootcalc_test rootcalc)
