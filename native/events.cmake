# Event-loop receiver and square-root calculator: eventecho, rootcalc.
add_executable(eventecho ${CMAKE_CURRENT_LIST_DIR}/eventecho.cpp)
add_executable(rootcalc ${CMAKE_CURRENT_LIST_DIR}/rootcalc.cpp)
target_link_libraries(rootcalc PRIVATE m)
