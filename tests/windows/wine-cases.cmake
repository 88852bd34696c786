# Read by CTest when it starts (the directory's TEST_INCLUDE_FILES:
# wine-cases-config.cmake in the build folder sets the inputs below and
# includes this file). Lists the GoogleTest cases of the Windows test program
# and makes each case of each run the CTest test wine.<run>/<Suite>.<Case>,
# which runs that case alone, with the run's copy of the program, prefix and
# environment.
#
# Inputs: wine_cmake, wine_loader, wine_case_script, wine_program, wine_list_prefix,
# wine_list_file, wine_env, wine_working_directory, wine_runs, and per run
# wine_run_<run>_exe/_args/_env/_suites/_lock; wine_suite_lock_<Suite>. A
# run's suites may hold "*": every suite that no run names.
#
# Listing runs the program under Wine, which needs a prefix; the tests'
# prefixes are only made by the wine.prefix fixture, once tests run. So the
# cases are listed in a prefix of their own, made once per build folder, and
# listed again only when the program is newer than the list. (Two CTest runs
# in one build folder at once are not supported anyway: the fixture makes
# the prefixes afresh.)

# CTest reads this without a cmake_minimum_required: every policy is old.
cmake_policy(VERSION 3.25)

# A CTest test that fails with `message`: how this script reports what keeps
# cases from being registered, so that a run shows it among its failures.
function(wine_failing_test name message)
  add_test("${name}" sh -c "printf '%s\\n' \"$1\"; exit 1" _ "${message}")
  set_tests_properties("${name}" PROPERTIES TIMEOUT 10 LABELS wine)
endfunction()

function(wine_list_cases out_error)
  set(${out_error} "" PARENT_SCOPE)
  set(list_env ${wine_env} WINEPREFIX=${wine_list_prefix})
  set(ready "${wine_list_prefix}/vorlix-list-prefix-ready")
  if(NOT EXISTS "${ready}")
    # A prefix left half made by an interrupted boot is made again.
    if(EXISTS "${wine_list_prefix}")
      execute_process(COMMAND ${wine_cmake} -E env WINEPREFIX=${wine_list_prefix} /usr/lib/wine/wineserver -k
                      OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
      file(REMOVE_RECURSE "${wine_list_prefix}")
    endif()
    message(STATUS "Making the Wine prefix for listing the test cases: ${wine_list_prefix}")
    # Wine makes the prefix's own folder, not the folders above it.
    get_filename_component(parent "${wine_list_prefix}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    # Standard error through a file, here and below: the Wine server keeps a
    # pipe open until it exits, seconds later (wine-case.sh).
    execute_process(COMMAND ${wine_cmake} -E env ${list_env} /usr/lib/wine/wine64 wineboot -i
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_FILE "${wine_list_file}.stderr" TIMEOUT 300)
    if(NOT status EQUAL 0)
      file(READ "${wine_list_file}.stderr" errors)
      set(${out_error} "wineboot for ${wine_list_prefix} failed (${status}): ${errors}" PARENT_SCOPE)
      return()
    endif()
    file(WRITE "${ready}" "")
  endif()
  execute_process(COMMAND ${wine_cmake} -E env ${list_env} ${wine_loader} ${wine_program} --gtest_list_tests
                  WORKING_DIRECTORY "${wine_working_directory}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE listed ERROR_FILE "${wine_list_file}.stderr" TIMEOUT 120)
  file(READ "${wine_list_file}.stderr" errors)
  file(REMOVE "${wine_list_file}.stderr")
  if(NOT status EQUAL 0)
    file(REMOVE "${wine_list_file}")
    set(${out_error} "${wine_program} --gtest_list_tests failed (${status}):\n${listed}${errors}" PARENT_SCOPE)
    return()
  endif()
  file(WRITE "${wine_list_file}" "${listed}")
endfunction()

if(NOT EXISTS "${wine_program}")
  wine_failing_test(wine.list-cases "${wine_program} is not built")
  return()
endif()
if(NOT EXISTS "${wine_list_file}" OR "${wine_program}" IS_NEWER_THAN "${wine_list_file}")
  wine_list_cases(error)
  if(error)
    wine_failing_test(wine.list-cases "${error}")
    return()
  endif()
endif()

# GoogleTest's list: "Suite." lines, each followed by "  Case" lines; a
# parameterised suite or case carries a comment after "  # ". Wine's console
# may end lines with CR LF.
file(READ "${wine_list_file}" listed)
string(REPLACE "\r" "" listed "${listed}")
string(REGEX REPLACE "  # [^\n]*" "" listed "${listed}")
string(REPLACE ";" "" listed "${listed}")
string(REPLACE "\n" ";" lines "${listed}")
set(cases "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)$")
    list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT cases)
  wine_failing_test(wine.list-cases "no cases in the list of ${wine_program} (${wine_list_file})")
  return()
endif()

# The suite a run names: the suite itself, "Prefix/Suite" of an instantiated
# parameterised suite, or "Suite/N" of a typed one.
function(wine_suite_base suite out)
  string(REGEX REPLACE "/[0-9]+$" "" base "${suite}")
  string(REGEX REPLACE "^[^/]*/" "" base "${base}")
  set(${out} "${base}" PARENT_SCOPE)
endfunction()

set(named "")
foreach(run IN LISTS wine_runs)
  list(APPEND named ${wine_run_${run}_suites})
endforeach()

set(selected "")
foreach(run IN LISTS wine_runs)
  set(found 0)
  foreach(case IN LISTS cases)
    string(REGEX MATCH "^[^.]*" suite "${case}")
    wine_suite_base("${suite}" base)
    if(base IN_LIST wine_run_${run}_suites OR suite IN_LIST wine_run_${run}_suites)
      # named by this run
    elseif("*" IN_LIST wine_run_${run}_suites AND NOT base IN_LIST named AND NOT suite IN_LIST named)
      # a suite of its own, in the run that takes the rest
    else()
      continue()
    endif()
    set(found 1)
    list(APPEND selected "${case}")
    set(name "wine.${run}/${case}")
    add_test("${name}" sh "${wine_case_script}" "${wine_working_directory}" ${wine_loader} "${wine_run_${run}_exe}"
             ${wine_run_${run}_args} "--gtest_filter=${case}")
    set_tests_properties("${name}" PROPERTIES
      FIXTURES_REQUIRED "wine_prefix;wine_sound"
      ENVIRONMENT "${wine_run_${run}_env}"
      WORKING_DIRECTORY "${wine_working_directory}"
      TIMEOUT 60 LABELS wine
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
    set(locks ${wine_run_${run}_lock} ${wine_suite_lock_${base}})
    if(locks)
      set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
    if(case MATCHES "(^|[./])DISABLED_")
      set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
  if(NOT found)
    wine_failing_test("wine.${run}/no-cases" "the run ${run} names suites of which the program has no case: ${wine_run_${run}_suites}")
  endif()
endforeach()

# A suite that no run names would never run (when no run takes the rest).
set(unselected ${cases})
if(selected)
  list(REMOVE_ITEM unselected ${selected})
endif()
if(unselected)
  list(JOIN unselected " " unselected)
  wine_failing_test(wine.cases-in-no-run "cases that no vorlix_wine_run in tests/windows/CMakeLists.txt names: ${unselected}")
endif()
