# How every Windows program of the project is compiled and linked: small,
# with nothing but system DLLs to load, and the same bytes from the same
# sources wherever the build folder is.

function(gate_windows_program target)
  target_compile_options(${target} PRIVATE
    -Os                       # size over speed: the program waits on the user
    -fno-exceptions -fno-rtti # neither is used; leaves out the unwind and type tables
    -ffunction-sections -fdata-sections # one section each, so the linker can drop the unused
    # Build folders out of anything the compiler writes down (__FILE__,
    # debug info), so two checkouts build the same bytes.
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
    -ffile-prefix-map=${CMAKE_BINARY_DIR}=.
  )
  target_link_options(${target} PRIVATE
    -static-libgcc -static-libstdc++ # no libgcc_s_dw2-1.dll or libstdc++-6.dll beside the program
    -static                   # and no libwinpthread-1.dll either, whatever the runtime wants
    -s                        # no symbol table: smaller, and no object paths inside
    -Wl,--gc-sections         # drops the sections nothing refers to
    -Wl,--no-insert-timestamp # the PE header's link time would differ on every build
  )
endfunction()
