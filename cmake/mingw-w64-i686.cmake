# Cross build of Windows x86 (32-bit) programs with the mingw-w64 posix-thread compilers.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MINGW_PREFIX i686-w64-mingw32)
set(MINGW_WIDL_TARGET --win32)  # type libraries for 32-bit programs
# 32-bit exports of __stdcall functions carry "@<bytes>" unless told otherwise; the names the
# programs look up (Getproxy, CreateStatlogCollector, DllGetClassObject...) are plain.
# A .def file that lists the plain names binds them to the decorated symbols without a warning.
set(MINGW_DLL_LINK_FLAGS "-Wl,--kill-at -Wl,--enable-stdcall-fixup")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
