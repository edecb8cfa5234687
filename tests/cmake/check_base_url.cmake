# cmake -DURL=<url> -P check_base_url.cmake: runs configure's base-URL check on URL and prints
# "base URL accepted" when it passes (a bad URL ends the script with its message).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/base_url.cmake)
orvex_check_base_url("${URL}")
message(STATUS "base URL accepted")
