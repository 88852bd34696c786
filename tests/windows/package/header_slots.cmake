# Lists the driver's table functions in the order src/interface/tts_interface.h
# declares them, which is their order in the table, for the build-time check
# of include/vorlix.h (header_check.cpp): one line per position,
#   VORLIX_SLOT(position, driver function, name of the position)
# The position's name is the function's, but for the destructor's slot: the
# driver's function there is DestroyFromTable, the table and the header call
# the position Destructor.
#   cmake -DINTERFACE=tts_interface.h -DOUT=header_slots.inc -P header_slots.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${INTERFACE} lines REGEX "^[ \t]*virtual[ \t]")
set(out "// The driver's table functions in declaration order, from ${INTERFACE}.\n")
set(position 0)
foreach(line IN LISTS lines)
  # The first name followed by "(" is the function's.
  if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
    message(FATAL_ERROR "${INTERFACE}: no function name in: ${line}")
  endif()
  set(function ${CMAKE_MATCH_1})
  set(slot ${function})
  if(function STREQUAL "DestroyFromTable")
    set(slot Destructor)
  endif()
  string(APPEND out "VORLIX_SLOT(${position}, ${function}, ${slot})\n")
  math(EXPR position "${position} + 1")
endforeach()
if(NOT position EQUAL 60)
  message(FATAL_ERROR "${INTERFACE} declares ${position} virtual functions, not the table's 60")
endif()
file(WRITE ${OUT}.new "${out}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
