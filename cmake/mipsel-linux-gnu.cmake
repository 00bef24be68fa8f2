# 32-bit MIPS, little-endian: the unit's processor. Debian's cross compiler builds; the libraries
# the controller links come from Debian's mipsel packages unpacked into TULO_TARGET_ROOT, which is
# also the root folder the emulator runs the programs in (scripts/target makes it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

if(NOT TULO_TARGET_ROOT)
  set(TULO_TARGET_ROOT "$ENV{TULO_TARGET_ROOT}")
endif()
if(NOT IS_DIRECTORY "${TULO_TARGET_ROOT}/usr/lib/mipsel-linux-gnu")
  message(FATAL_ERROR "TULO_TARGET_ROOT (\"${TULO_TARGET_ROOT}\") holds no mipsel libraries: scripts/target mipsel makes it")
endif()
set(TULO_TARGET_ROOT "${TULO_TARGET_ROOT}" CACHE PATH "Root folder with the target's libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TULO_TARGET_ROOT)

# The compiler keeps its own C library; the root adds the dependencies' headers and libraries.
set(CMAKE_C_FLAGS_INIT "-isystem ${TULO_TARGET_ROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TULO_TARGET_ROOT}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-L${TULO_TARGET_ROOT}/usr/lib/mipsel-linux-gnu -Wl,-rpath-link,${TULO_TARGET_ROOT}/usr/lib/mipsel-linux-gnu")
set(CMAKE_FIND_ROOT_PATH "${TULO_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TULO_TARGET_ROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${TULO_TARGET_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TULO_TARGET_ROOT}")

# Tests and the programs they start run under qemu-user in the same root.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-run;--reaper;mipsel;${TULO_TARGET_ROOT}")
