cmake_minimum_required(VERSION 3.25)
# The layer check of core/: the real tree passes, and each way of climbing a layer fails with a
# message that names the file and the include. Run as:
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<a folder under the build> -P check_layers_test.cmake
set(check ${SOURCE_DIR}/core/check_layers.cmake)

function(run_check core_dir result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCORE_DIR=${core_dir} -P ${check}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(${SOURCE_DIR}/core result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "core/ breaks its own layers:\n${output}")
endif()

# A small core: base below store, parse and labels peers between them.
set(layers "# lowest first\nbase\nparse labels\nstore\n")
# Each case: a file, the include it holds, and what the message must say (empty: it passes).
set(cases
  "base/model.h|core/base/error.h|"
  "store/store.h|core/parse/parser.h|"
  "base/model.h|core/store/store.h|core/base/model.h includes core/store/store.h, but store is not below base (below base: nothing)"
  "parse/parser.cpp|core/store/store.h|core/parse/parser.cpp includes core/store/store.h, but store is not below parse (below parse: base)"
  "parse/parser.h|core/labels/barcode.h|core/parse/parser.h includes core/labels/barcode.h, but labels is not below parse (below parse: base)"
  "store/store.cpp|core/sync/sync.h|core/store/store.cpp includes core/sync/sync.h: core/sync/ has no line in core/layers.txt"
  "sync/sync.cpp|core/base/error.h|core/sync/sync.cpp: its folder core/sync/ has no line in core/layers.txt"
)
set(n 0)
foreach(case IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 include)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
  endif()
  set(core ${WORK_DIR}/case${n})
  file(REMOVE_RECURSE ${core})
  file(WRITE ${core}/layers.txt "${layers}")
  file(WRITE ${core}/${file} "#pragma once\n\n#include <string>\n\n  #  include \"${include}\"\n")
  run_check(${core} result output)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${file} including ${include} should pass:\n${output}")
    endif()
  else()
    string(FIND "${output}" "${expected}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${file} including ${include} should fail with \"${expected}\"; it gave (${result}):\n${output}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
