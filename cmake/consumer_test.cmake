# Builds and runs tests/consumer the ways other projects consume posre.
# Run by CTest as `cmake -D... -P consumer_test.cmake`.
#
#   MODE=subdirectory  configure the consumer with -DPOSRE_SOURCE_DIR so it
#                      compiles posre itself through add_subdirectory.
#   MODE=installed     install the current posre build tree into
#                      WORK_DIR/prefix, build the consumer against it with
#                      find_package(posre), then again with pkg-config when
#                      PKG_CONFIG names a program.
#
# Every consumer binary must define the engine's entry points itself
# (check_symbols.sh executables): none may reach the C library's regex.
#
# Inputs (-D): MODE, WORK_DIR, POSRE_SOURCE_DIR, POSRE_BINARY_DIR,
# CONSUMER_SOURCE_DIR, C_COMPILER, CXX_COMPILER, BUILD_TYPE, SANITIZE,
# PKG_CONFIG, CHECK_SCRIPT, NM.  Each step stops the script with an error
# when it fails.

cmake_minimum_required(VERSION 3.25)

foreach(v MODE WORK_DIR POSRE_SOURCE_DIR POSRE_BINARY_DIR CONSUMER_SOURCE_DIR C_COMPILER CXX_COMPILER
          CHECK_SCRIPT NM)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "consumer_test.cmake: ${v} is not set")
  endif()
endforeach()

function(run)
  string(JOIN " " shown ${ARGN})
  message(STATUS "+ ${shown}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${shown}")
  endif()
endfunction()

# Checks a consumer binary's symbols, then runs it.
function(check_and_run exe)
  run(${CMAKE_COMMAND} -E env "NM=${NM}" bash "${CHECK_SCRIPT}" executables "${exe}")
  run("${exe}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(common
  -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE})

if(MODE STREQUAL "subdirectory")
  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" ${common}
      -DPOSRE_SOURCE_DIR=${POSRE_SOURCE_DIR} -DPOSRE_SANITIZE=${SANITIZE})
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/build" --parallel 2)
  check_and_run("${WORK_DIR}/build/consumer")

elseif(MODE STREQUAL "installed")
  set(prefix "${WORK_DIR}/prefix")
  run(${CMAKE_COMMAND} --install "${POSRE_BINARY_DIR}" --prefix "${prefix}")

  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" ${common}
      -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
  check_and_run("${WORK_DIR}/build/consumer")

  if(PKG_CONFIG)
    file(GLOB_RECURSE pc_files "${prefix}/posre.pc")
    list(LENGTH pc_files n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "expected one installed posre.pc, found: ${pc_files}")
    endif()
    get_filename_component(pc_dir "${pc_files}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
    foreach(what cflags libs)
      execute_process(COMMAND "${PKG_CONFIG}" --${what} posre
                      OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config --${what} posre failed")
      endif()
      separate_arguments(pc_${what} UNIX_COMMAND "${out}")
    endforeach()
    run("${C_COMPILER}" ${pc_cflags} -c "${CONSUMER_SOURCE_DIR}/consumer.c"
        -o "${WORK_DIR}/consumer-pc.o")
    run("${C_COMPILER}" "${WORK_DIR}/consumer-pc.o" ${pc_libs} -o "${WORK_DIR}/consumer-pc")
    check_and_run("${WORK_DIR}/consumer-pc")
  else()
    message(STATUS "pkg-config not found: pkg-config consumer skipped")
  endif()

else()
  message(FATAL_ERROR "consumer_test.cmake: unknown MODE '${MODE}'")
endif()
