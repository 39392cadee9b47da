# The publisher's update key built into a program: with QUILL_UPDATE_KEY_FILE set (a file
# holding the public point X||Y as 128 hex digits, as "scripts/sign_update.py genkey" gives
# it) the program carries it as its resource UPDATE_KEY and installs only signed updates,
# whatever its settings file says. Empty (the default): no built-in key.
set(QUILL_UPDATE_KEY_FILE "" CACHE FILEPATH
    "File with the publisher's public update key (128 hex digits); empty for none")

if(QUILL_UPDATE_KEY_FILE)
  file(READ "${QUILL_UPDATE_KEY_FILE}" quill_update_key)
  string(STRIP "${quill_update_key}" quill_update_key)
  if(NOT quill_update_key MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "QUILL_UPDATE_KEY_FILE: ${QUILL_UPDATE_KEY_FILE} does not hold hex digits")
  endif()
  string(LENGTH "${quill_update_key}" quill_update_key_length)
  if(NOT quill_update_key_length EQUAL 128)
    message(FATAL_ERROR "QUILL_UPDATE_KEY_FILE: ${QUILL_UPDATE_KEY_FILE} holds "
                        "${quill_update_key_length} hex digits, not 128")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/update_key.txt "${quill_update_key}")
  file(WRITE ${CMAKE_BINARY_DIR}/update_key.rc
       "UPDATE_KEY BINDATA \"${CMAKE_BINARY_DIR}/update_key.txt\"\n")
endif()

# Gives target the built-in key, when the build has one.
function(quill_add_update_key target)
  if(QUILL_UPDATE_KEY_FILE)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/update_key.rc)
  endif()
endfunction()
