# cmake -DKEYS=<list text> -P check_manifest_keys.cmake: runs configure's key check on KEYS and
# prints "keys accepted: <list>" when it passes (a bad key ends the script with its message).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/manifest_keys.cmake)
orvex_check_manifest_keys("${KEYS}" keys)
message(STATUS "keys accepted: ${keys}")
