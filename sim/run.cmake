# The simulated board's running part: simavr's ATmega32 core in real time,
# its UART on a pseudo-terminal, and the demo program.
find_package(Threads REQUIRED)
pkg_check_modules(SIMAVR REQUIRED IMPORTED_TARGET simavr)

add_library(talven_sim_run STATIC
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/avr_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atmega32/uart_pty.cpp)
target_include_directories(talven_sim_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(talven_sim_run PUBLIC PkgConfig::SIMAVR Threads::Threads)

# The demo: the tool's window on a simulated board. The window's library is
# defined in a folder configured after this one, so the demo's targets are
# made once every folder has been read.
add_library(talven_sim_demo STATIC
  ${CMAKE_CURRENT_LIST_DIR}/demo/running_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo/board_window.cpp)
target_link_libraries(talven_sim_demo PUBLIC talven_sim talven_sim_run Qt6::Widgets)

function(talven_sim_demo_program)
  if(NOT TARGET talven_app)
    message(STATUS "talven-demo not built: no talven_app target")
    return()
  endif()
  add_executable(talven-demo ${PROJECT_SOURCE_DIR}/sim/demo/demo_main.cpp)
  set_target_properties(talven-demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/sim)
  # talven_app reaches the libftdi1 backend; link it here too in case the app
  # library does not carry it.
  target_link_libraries(talven-demo PRIVATE talven_app talven_sim_demo $<TARGET_NAME_IF_EXISTS:talven_ftdi>)
  # The example is what a newcomer flashes first: build it with the demo.
  if(TARGET talven_example_hello)
    add_dependencies(talven-demo talven_example_hello)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL talven_sim_demo_program)

# talven-board run keeps the board's firmware running, its UART behind
# /dev/ttyUSB0 of the testbed.
target_sources(talven-board PRIVATE ${CMAKE_CURRENT_LIST_DIR}/demo/running_board.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/serial_bridge.cpp)
target_link_libraries(talven-board PRIVATE talven_sim_run)
