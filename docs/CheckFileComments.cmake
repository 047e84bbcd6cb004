# cmake -DHEADERS="a.h;b.h" -P CheckFileComments.cmake
# Fails unless every header has a Doxygen \file comment: without one,
# Doxygen neither lists the header's free functions and macros nor warns
# about the undocumented ones.
set(missing)
foreach(header ${HEADERS})
  file(STRINGS ${header} lines REGEX "^(///|/\\*\\*| \\*)[ \t]*[\\\\@]file")
  if(NOT lines)
    list(APPEND missing ${header})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "These public headers have no \\file comment saying what they hold, so the "
    "reference would leave out their free functions and macros unchecked; add one:\n  ${text}")
endif()
