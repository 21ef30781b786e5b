# Cross-building the 64-bit Windows program with Debian's mingw-w64 (posix threads), tests run under Wine.
# TALVO_WIN_PREFIX: the static dependency prefix the setup script builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT TALVO_WIN_PREFIX AND DEFINED ENV{TALVO_WIN_PREFIX})
  set(TALVO_WIN_PREFIX "$ENV{TALVO_WIN_PREFIX}")
endif()
set(TALVO_WIN_PREFIX "${TALVO_WIN_PREFIX}" CACHE PATH "Static Windows dependency prefix")
# Try-compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVO_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${TALVO_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files.
if(TALVO_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TALVO_WIN_PREFIX}/lib/pkgconfig:${TALVO_WIN_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# One .exe that runs alone: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TALVO_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TALVO_WINE)
  find_program(TALVO_WINE NAMES wine64 wine)
endif()
if(TALVO_WINE)
  # Through a wrapper that runs a program again when Wine, not the program, lost the run.
  set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine_retry.sh ${TALVO_WINE})
endif()
