# Signal ping-pong, pipe throughput and exec latency: signalrally, spawnstorm, conduitrate, clockspread.
add_executable(signalrally signalrally.cpp)
add_executable(spawnstorm spawnstorm.cpp)
add_executable(conduitrate conduitrate.cpp)
add_executable(clockspread clockspread.cpp)
target_link_libraries(clockspread PRIVATE m)
