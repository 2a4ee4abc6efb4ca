# The simulated board's running part: simavr's ATmega32 core in real time,
# its UART on a pseudo-terminal, and the board window.
find_package(Threads REQUIRED)
pkg_check_modules(SIMAVR REQUIRED IMPORTED_TARGET simavr)

# The core runs in a process of its own, talven-core, beside talven-board:
# firmware that drives simavr into a state it does not survive ends that
# process, not the runner.
add_executable(talven-core
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/core_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/avr_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/uart_line.cpp)
target_include_directories(talven-core PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(talven-core PRIVATE PkgConfig::SIMAVR)

add_library(talven_sim_run STATIC
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/avr_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/uart_pty.cpp)
target_include_directories(talven_sim_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(talven_sim_run PUBLIC Threads::Threads)
# Found beside the running executable; programs elsewhere in the build
# (tests, benchmarks) use the one built here.
target_compile_definitions(talven_sim_run PRIVATE TALVEN_CORE_PATH="$<TARGET_FILE:talven-core>")
add_dependencies(talven_sim_run talven-core)

# The running board and its window (Qt Widgets only, not the tool's code).
add_library(talven_sim_demo STATIC
  ${CMAKE_CURRENT_LIST_DIR}/demo/running_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo/board_window.cpp)
target_link_libraries(talven_sim_demo PUBLIC talven_sim talven_sim_run Qt6::Widgets)

# talven-board run keeps the board's firmware running, its UART behind
# /dev/ttyUSB0 of the testbed, and shows the board window with --window.
target_sources(talven-board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/demo/runner_window.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/serial_bridge.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/line_ioctls.cpp)
target_link_libraries(talven-board PRIVATE talven_sim_demo)

# ./scripts/demo runs the tool under talven-board: the example is what a
# newcomer flashes first, so it is built with the board. Its target is
# defined in a folder configured after this one.
function(talven_sim_demo_example)
  if(TARGET talven_example_hello)
    add_dependencies(talven-board talven_example_hello)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL talven_sim_demo_example)
