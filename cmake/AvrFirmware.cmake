# Firmware for the board's ATmega32, built with avr-gcc: the example and the
# test fixtures that are programmed into real or simulated boards.
# The simulated board runs the example, so the tests need avr-gcc
# (./scripts/install-deps installs it).
find_program(TALVEN_AVR_GCC avr-gcc REQUIRED)
find_program(TALVEN_AVR_OBJCOPY avr-objcopy REQUIRED)

# talven_avr_firmware(<dir> <name> <source> [avr-gcc flags...]): compiles
# <source> into <dir>/<name>.elf and writes its flash as Intel HEX
# (<dir>/<name>.hex) and as a raw image (<dir>/<name>.bin).
function(talven_avr_firmware dir name source)
  set(_elf ${dir}/${name}.elf)
  add_custom_command(
    OUTPUT ${dir}/${name}.hex ${dir}/${name}.bin
    COMMAND ${TALVEN_AVR_GCC} -mmcu=atmega32 ${ARGN} -o ${_elf} ${source}
    COMMAND ${TALVEN_AVR_OBJCOPY} -O ihex -R .eeprom ${_elf} ${dir}/${name}.hex
    COMMAND ${TALVEN_AVR_OBJCOPY} -O binary -R .eeprom ${_elf} ${dir}/${name}.bin
    DEPENDS ${source}
    COMMENT "Building the AVR firmware ${name}"
    VERBATIM)
endfunction()
