# The simulated board's running part: simavr's ATmega32 core in real time,
# its UART on a pseudo-terminal, and the demo program.
find_package(Threads REQUIRED)
pkg_check_modules(SIMAVR REQUIRED IMPORTED_TARGET simavr)

add_library(talven_sim_run STATIC
  ${CMAKE_CURRENT_LIST_DIR}/avr_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uart_pty.cpp)
target_include_directories(talven_sim_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(talven_sim_run PUBLIC PkgConfig::SIMAVR Threads::Threads)
