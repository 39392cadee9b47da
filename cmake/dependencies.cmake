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

# civetweb: HTTP only, no TLS, no CGI.
add_library(civetweb STATIC ${THIRD_PARTY_DIR}/civetweb/src/civetweb.c)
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
