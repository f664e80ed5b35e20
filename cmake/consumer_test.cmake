# Builds and runs tests/consumer the ways other projects consume posre,
# against the static library and against the shared one.  Run by CTest as
# `cmake -D... -P consumer_test.cmake`.
#
#   MODE=subdirectory  configure the consumer with -DPOSRE_SOURCE_DIR so it
#                      compiles posre itself through add_subdirectory.
#   MODE=installed     install the current posre build tree into
#                      WORK_DIR/prefix, check the installed libraries'
#                      symbols (check_symbols.sh library and
#                      shared-library against SYMBOL_LIST), build the
#                      consumer against them with find_package(posre), then
#                      again with pkg-config (posre and posre-shared) when
#                      PKG_CONFIG names a program.
#
# Every statically linked consumer must define the engine's posre_ entry
# points itself (check_symbols.sh executables), every shared-linked one
# must take them from libposre.so.N (shared-executables), and none may
# reach the C library's regex.  The pkg-config builds also check their
# object file: it references posre_ names and no standard one (objects).
#
# Inputs (-D): MODE, WORK_DIR, POSRE_SOURCE_DIR, POSRE_BINARY_DIR,
# CONSUMER_SOURCE_DIR, C_COMPILER, CXX_COMPILER, BUILD_TYPE, SANITIZE,
# PKG_CONFIG, CHECK_SCRIPT, SYMBOL_LIST, NM, READELF.  Each step stops the
# script with an error when it fails.

cmake_minimum_required(VERSION 3.25)

foreach(v MODE WORK_DIR POSRE_SOURCE_DIR POSRE_BINARY_DIR CONSUMER_SOURCE_DIR C_COMPILER CXX_COMPILER
          CHECK_SCRIPT SYMBOL_LIST NM READELF)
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

function(check_symbols)
  run(${CMAKE_COMMAND} -E env "NM=${NM}" "READELF=${READELF}" bash "${CHECK_SCRIPT}" ${ARGN})
endfunction()

# The one shared library file named libposre.so.<soname version> under dir.
function(find_soname_file dir out)
  file(GLOB_RECURSE found "${dir}/libposre.so.*")
  list(FILTER found INCLUDE REGEX "/libposre\\.so\\.[0-9]+$")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one libposre.so.N under ${dir}, found: ${found}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Checks the static consumer's symbols, then runs it.
function(check_and_run exe)
  check_symbols(executables "${exe}")
  run("${exe}")
endfunction()

# Checks that the shared consumer takes posre from lib, then runs it (with
# lib's folder on the library path, for the builds that set no rpath).
function(check_and_run_shared exe lib)
  check_symbols(shared-executables "${lib}" "${exe}")
  get_filename_component(libdir "${lib}" DIRECTORY)
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" "${exe}")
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
  find_soname_file("${WORK_DIR}/build/posre" shared_lib)
  check_and_run_shared("${WORK_DIR}/build/consumer_shared" "${shared_lib}")

elseif(MODE STREQUAL "installed")
  set(prefix "${WORK_DIR}/prefix")
  run(${CMAKE_COMMAND} --install "${POSRE_BINARY_DIR}" --prefix "${prefix}")

  file(GLOB_RECURSE static_lib "${prefix}/libposre_regex.a")
  find_soname_file("${prefix}" shared_lib)
  check_symbols(library "${static_lib}" "${SYMBOL_LIST}")
  check_symbols(shared-library "${shared_lib}" "${SYMBOL_LIST}")

  run(${CMAKE_COMMAND} -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" ${common}
      -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
  check_and_run("${WORK_DIR}/build/consumer")
  check_and_run_shared("${WORK_DIR}/build/consumer_shared" "${shared_lib}")

  if(PKG_CONFIG)
    # posre.pc links the static library, posre-shared.pc the shared one.
    foreach(package posre posre-shared)
      file(GLOB_RECURSE pc_files "${prefix}/${package}.pc")
      list(LENGTH pc_files n)
      if(NOT n EQUAL 1)
        message(FATAL_ERROR "expected one installed ${package}.pc, found: ${pc_files}")
      endif()
      get_filename_component(pc_dir "${pc_files}" DIRECTORY)
      set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
      foreach(what cflags libs)
        execute_process(COMMAND "${PKG_CONFIG}" --${what} ${package}
                        OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "pkg-config --${what} ${package} failed")
        endif()
        separate_arguments(pc_${what} UNIX_COMMAND "${out}")
      endforeach()
      set(exe "${WORK_DIR}/consumer-pc-${package}")
      run("${C_COMPILER}" ${pc_cflags} -c "${CONSUMER_SOURCE_DIR}/consumer.c" -o "${exe}.o")
      run("${C_COMPILER}" "${exe}.o" ${pc_libs} -o "${exe}")
      check_symbols(objects "${exe}.o")
      if(package STREQUAL "posre")
        check_and_run("${exe}")
      else()
        check_and_run_shared("${exe}" "${shared_lib}")
      endif()
    endforeach()
  else()
    message(STATUS "pkg-config not found: pkg-config consumers skipped")
  endif()

else()
  message(FATAL_ERROR "consumer_test.cmake: unknown MODE '${MODE}'")
endif()
