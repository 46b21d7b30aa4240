# How the programs are built for the unit's small flash, for every build:
# - each function and object in a section of its own, so that a program linked
#   with --gc-sections drops what nothing calls;
# - no RUNPATH or RPATH naming a directory of the build machine: on the unit
#   the libraries are in the loader's default path, and the cross build's
#   tests find the sysroot through the emulator's LD_LIBRARY_PATH;
# - every build ends by printing the stripped size of each program, so that
#   a change that bloats one is seen (tools/program-sizes.sh).
add_compile_options(-ffunction-sections -fdata-sections)
set(CMAKE_SKIP_BUILD_RPATH ON)

set(TAMZU_STRIP "${CMAKE_STRIP}")
if(NOT TAMZU_STRIP)
  set(TAMZU_STRIP strip)
endif()
add_custom_target(program_sizes ALL
  COMMAND sh ${PROJECT_SOURCE_DIR}/tools/program-sizes.sh ${TAMZU_STRIP}
    $<TARGET_FILE:tamzu_main> $<TARGET_FILE:webapi>
  DEPENDS tamzu_main webapi
  VERBATIM)
