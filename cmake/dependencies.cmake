# Dependencies built with the cross compiler from sources that scripts/setup.sh
# fetched into third_party/ (Debian source packages) and /usr/src/googletest.
set(THIRD_PARTY_DIR ${CMAKE_SOURCE_DIR}/third_party)
foreach(dep civetweb zlib)
  if(NOT EXISTS ${THIRD_PARTY_DIR}/${dep})
    message(FATAL_ERROR "${THIRD_PARTY_DIR}/${dep} is missing: run scripts/setup.sh")
  endif()
endforeach()

# GoogleTest / GoogleMock.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# civetweb: HTTP only, no TLS, no CGI. The build compiles a patched copy of civetweb.c
# (the fetched tree stays as it is); each patch in cmake/patches/ says what it changes and why.
set(CIVETWEB_PATCHES ${CMAKE_SOURCE_DIR}/cmake/patches/civetweb-select-read-waits.patch
    ${CMAKE_SOURCE_DIR}/cmake/patches/civetweb-request-line-ansi-bytes.patch
    ${CMAKE_SOURCE_DIR}/cmake/patches/civetweb-idle-connections-wait-in-master.patch)
set(CIVETWEB_PATCHED_DIR ${CMAKE_BINARY_DIR}/civetweb-patched)
set(CIVETWEB_PATCH_COMMANDS)
foreach(civetweb_patch ${CIVETWEB_PATCHES})
  list(APPEND CIVETWEB_PATCH_COMMANDS COMMAND patch --quiet --forward --no-backup-if-mismatch
       ${CIVETWEB_PATCHED_DIR}/civetweb.c.new -i ${civetweb_patch})
endforeach()
add_custom_command(
  OUTPUT ${CIVETWEB_PATCHED_DIR}/civetweb.c
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CIVETWEB_PATCHED_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${THIRD_PARTY_DIR}/civetweb/src/civetweb.c
          ${CIVETWEB_PATCHED_DIR}/civetweb.c.new
  ${CIVETWEB_PATCH_COMMANDS}
  COMMAND ${CMAKE_COMMAND} -E rename ${CIVETWEB_PATCHED_DIR}/civetweb.c.new
          ${CIVETWEB_PATCHED_DIR}/civetweb.c
  DEPENDS ${THIRD_PARTY_DIR}/civetweb/src/civetweb.c ${CIVETWEB_PATCHES}
  COMMENT "Patching a copy of civetweb.c"
  VERBATIM)
add_library(civetweb STATIC ${CIVETWEB_PATCHED_DIR}/civetweb.c)
# The copy includes its .inl files from the fetched tree.
target_include_directories(civetweb PRIVATE ${THIRD_PARTY_DIR}/civetweb/src)
target_include_directories(civetweb SYSTEM PUBLIC ${THIRD_PARTY_DIR}/civetweb/include)
target_compile_definitions(civetweb PRIVATE NO_SSL NO_CGI NO_CACHING USE_IPV6=0)
target_compile_options(civetweb PRIVATE -w)
target_link_libraries(civetweb PUBLIC ws2_32)

# zlib: the static library of libz-mingw-w64-dev (plain -lz would take the DLL).
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE NAMES zlib.h REQUIRED)
add_library(zlib_static STATIC IMPORTED GLOBAL)
set_target_properties(zlib_static PROPERTIES IMPORTED_LOCATION ${ZLIB_STATIC}
                                             INTERFACE_INCLUDE_DIRECTORIES ${ZLIB_INCLUDE})

# minizip from zlib's contrib: reading zip archives with wide paths.
set(MINIZIP_DIR ${THIRD_PARTY_DIR}/zlib/contrib/minizip)
add_library(minizip STATIC ${MINIZIP_DIR}/unzip.c ${MINIZIP_DIR}/ioapi.c ${MINIZIP_DIR}/iowin32.c)
target_include_directories(minizip SYSTEM PUBLIC ${MINIZIP_DIR})
target_compile_options(minizip PRIVATE -w)
target_link_libraries(minizip PUBLIC zlib_static)
