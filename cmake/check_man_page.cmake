# Renders one man page with every warning enabled and fails on any
# diagnostic, or when the rendered text lacks the NAME, SYNOPSIS or
# DESCRIPTION section.  Run by the man_page_* CTest tests as
#   cmake -DRENDERER=<groff or mandoc> -DPAGE=<file> -P check_man_page.cmake
# groff: -man -ww (all warnings, among them lines that cannot be broken or
# adjusted); mandoc: its lint mode at level warning, then a rendering.

cmake_minimum_required(VERSION 3.25)

foreach(v RENDERER PAGE)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "check_man_page.cmake: ${v} is not set")
  endif()
endforeach()

get_filename_component(renderer_name "${RENDERER}" NAME)
if(renderer_name MATCHES "mandoc")
  execute_process(COMMAND "${RENDERER}" -T lint -W warning "${PAGE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "mandoc -T lint -W warning ${PAGE} (status ${rc}):\n${out}${err}")
  endif()
  set(render "${RENDERER}" -T utf8 "${PAGE}")
else()
  # -P-cbou: grotty writes plain characters (no overstriking, no SGR).
  set(render "${RENDERER}" -man -ww -Tutf8 -P-cbou "${PAGE}")
endif()

execute_process(COMMAND ${render} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${err}" STREQUAL "")
  string(JOIN " " shown ${render})
  message(FATAL_ERROR "${shown} (status ${rc}):\n${err}")
endif()
# Bold and underlined text may come as overstrikes (c, backspace, c).
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
foreach(section NAME SYNOPSIS DESCRIPTION)
  if(NOT text MATCHES "(^|\n)${section}[ ]*\n")
    message(FATAL_ERROR "${PAGE}: the rendered page has no ${section} section")
  endif()
endforeach()
message(STATUS "ok: ${PAGE} renders with ${renderer_name}, no warnings")
