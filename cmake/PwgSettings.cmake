# Values the program is built with. Each one is a cache variable so that a
# packager can set it at configure time, and each can be overridden at run
# time by an environment variable of the same name (see BuildSettings.hpp).
set(PWG_SUPPORT_URL "https://parcelwing.app/support" CACHE STRING
    "Support page shown by the version report and the error report")

set(PWG_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/bases/Settings/BuildSettings.hpp.in
               ${PWG_GENERATED_DIR}/pwg/BuildSettings.hpp @ONLY)
