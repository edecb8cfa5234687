# The system DLLs the launcher imports, but kernel32, are delay-loaded, so that none of them is loaded
# before wWinMain has restricted the DLL search to System32 (SetDefaultDllDirectories). Loaded at
# start-up, a DLL that is no KnownDLL (winhttp, comctl32, bcrypt, usp10, oleacc; gdiplus before Windows 10) would be
# looked for in the executable's folder first: a "winhttp.dll" left in the browser's download folder,
# or in the client's folder where the installed copy runs, would run its code inside the launcher.
# The KnownDLLs among them (user32, gdi32, ole32, oleaut32, shell32) are delay-loaded as well: the
# KnownDLL list differs between Windows versions and does not exist under Wine, where user32 pulls
# in version.dll by the same search. msvcrt stays an ordinary import: the C runtime needs it before
# wWinMain; it is a KnownDLL on Windows, and Wine's imports nothing but kernel32 and ntdll.
#
# Each name below becomes an imported target of the same name, so "winhttp" in a link list links the
# delay-loaded form instead of the ordinary import library, for every program that links it.
# MSVC: the SDK import library with /DELAYLOAD and the delay-load helper from delayimp.lib.
# MinGW: an import library made by dlltool --output-delaylib, whose thunks call __delayLoadHelper2
# from libmingwex (one of MinGW's default libraries). Its .def is generated from the names MinGW's
# own import library exports, so any function of the DLL can be called; only the ones called end up
# in the executable. (MinGW's ld leaves the delay-import directory entry of the PE header empty, so
# `objdump -p` lists only kernel32 and msvcrt; the delay-loaded DLL names show as strings only.)
set(ORVEX_DELAY_LOADED_DLLS winhttp gdiplus comctl32 bcrypt user32 gdi32 ole32 oleaut32 shell32 usp10 oleacc)

if(MSVC)
  foreach(dll ${ORVEX_DELAY_LOADED_DLLS})
    add_library(${dll} INTERFACE IMPORTED)
    set_target_properties(${dll} PROPERTIES
      INTERFACE_LINK_LIBRARIES "${dll}.lib;delayimp.lib"
      INTERFACE_LINK_OPTIONS "/DELAYLOAD:${dll}.dll")
  endforeach()
  return()
endif()

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${MINGW_TRIPLE}-dlltool dlltool REQUIRED)
endif()
set(ORVEX_DELAY_LIB_DIR ${CMAKE_BINARY_DIR}/delay_load)
file(MAKE_DIRECTORY ${ORVEX_DELAY_LIB_DIR})
foreach(dll ${ORVEX_DELAY_LOADED_DLLS})
  find_library(ORVEX_IMPORT_LIB_${dll} NAMES ${dll} REQUIRED)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${ORVEX_IMPORT_LIB_${dll}}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "nm could not read ${ORVEX_IMPORT_LIB_${dll}}")
  endif()
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" imports "${symbols}")
  list(TRANSFORM imports REPLACE " I __imp_" "")
  list(REMOVE_DUPLICATES imports)
  list(SORT imports)
  list(JOIN imports "\n" exports)

  # Made while configuring, so the library exists before any link that names it. Written only
  # when the export list changes, so an unchanged one relinks nothing.
  set(def ${ORVEX_DELAY_LIB_DIR}/${dll}.def)
  set(lib ${ORVEX_DELAY_LIB_DIR}/lib${dll}_delay.a)
  set(def_text "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  set(old_def_text "")
  if(EXISTS ${def})
    file(READ ${def} old_def_text)
  endif()
  if(NOT def_text STREQUAL old_def_text)
    file(WRITE ${def} "${def_text}")
  endif()
  if(NOT EXISTS ${lib} OR ${def} IS_NEWER_THAN ${lib})
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
                    RESULT_VARIABLE dlltool_result ERROR_VARIABLE dlltool_error)
    if(NOT dlltool_result EQUAL 0)
      message(FATAL_ERROR "dlltool could not make the delay-load library for ${dll}: ${dlltool_error}")
    endif()
  endif()
  add_library(${dll} INTERFACE IMPORTED)
  set_target_properties(${dll} PROPERTIES INTERFACE_LINK_LIBRARIES ${lib})
endforeach()
