# Cross build of Windows x64 programs with the mingw-w64 posix-thread compilers.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_PREFIX x86_64-w64-mingw32)
set(MINGW_WIDL_TARGET --win64)  # type libraries for 64-bit programs
set(MINGW_DLL_LINK_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
