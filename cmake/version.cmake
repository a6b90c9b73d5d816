cmake_minimum_required(VERSION 3.25)  # run with cmake -P: the modern policies, without warnings
# Writes vemra_version.h: the project's version and, in a git checkout, the current commit.
# Run at every build; the file is rewritten only when its content changes, so an unchanged commit
# rebuilds nothing. Arguments: SOURCE_DIR, VERSION, OUT.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=10 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed)
  set(commit "")
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT
  "#pragma once\n#define VEMRA_VERSION \"@VERSION@\"\n#define VEMRA_COMMIT \"@commit@\"\n" @ONLY)
