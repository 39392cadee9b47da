# quill_add_idl(<target> <file.idl> LIBID <guid>)
# Compiles an IDL file with widl into a header, the interface ids (<name>_i.c) and a
# type library in the current binary folder, and fails the build when the type
# library does not carry the library id (a widl fault when a dispinterface is the
# first type of the library block). <target> is an object library with the ids and
# the generated header on its include path; <target>_TLB names the .tlb for resources.
set(WIDL_INCLUDE_DIR /usr/include/wine/wine/windows)
# stdole2.tlb, which every type library imports; the 64-bit Wine package always has it, and
# its types are the same for 32-bit type libraries.
set(WIDL_TLB_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)

function(quill_add_idl target idl)
  cmake_parse_arguments(I "" "LIBID" "" ${ARGN})
  get_filename_component(name ${idl} NAME_WE)
  get_filename_component(idl_path ${idl} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${out}/${name}.h ${out}/${name}_i.c ${out}/${name}.tlb
    COMMAND ${MINGW_WIDL} -I${WIDL_INCLUDE_DIR} -L${WIDL_TLB_DIR} ${MINGW_WIDL_TARGET}
            -h -H ${out}/${name}.h -u -U ${out}/${name}_i.c -t -T ${out}/${name}.tlb ${idl_path}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/check_typelib_libid.py ${out}/${name}.tlb ${I_LIBID}
    DEPENDS ${idl_path} ${CMAKE_SOURCE_DIR}/cmake/check_typelib_libid.py
    COMMENT "widl ${name}.idl"
    VERBATIM)
  add_library(${target} OBJECT ${out}/${name}_i.c ${out}/${name}.h)
  target_include_directories(${target} PUBLIC ${out})
  set(${target}_TLB ${out}/${name}.tlb PARENT_SCOPE)
endfunction()
