# How every Windows program of the project is compiled and linked: small,
# with nothing but system DLLs to load, and the same bytes from the same
# sources wherever the build folder is.

function(gate_windows_program target)
  target_compile_options(${target} PRIVATE
    -Os                       # size over speed: the program waits on the user
    -fno-exceptions -fno-rtti # neither is used; no throwing code and no type tables
    # -fno-exceptions alone still gives each of our functions an unwind table
    # in .eh_frame (for debuggers and profilers); nothing here unwinds, so
    # they go. The runtime's own objects keep theirs.
    -fno-asynchronous-unwind-tables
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
    # The linker's map beside the program (PROGRAM.map): every object the
    # link took, by library, for the licences of what is shipped
    # (tests/pefile/check_licences.py). It changes nothing in the program.
    -Wl,-Map=$<TARGET_FILE:${target}>.map
    # Hardening that Windows reads from the header. ld 2.36 and later set the
    # first two by default; they are named so that no linker leaves them out.
    -Wl,--dynamicbase         # ASLR may load it anywhere; ld keeps the .reloc section for that
    -Wl,--nxcompat            # data is never run as code (DEP)
    # Without it a Remote Desktop Session Host (terminal server) applies its
    # compatibility shims to the program (a per-user Windows folder, copied
    # INI files and registry keys): these programs need none of them.
    -Wl,--tsaware
  )
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # No SE handler is registered anywhere in these programs (their code
    # never touches fs:0). Marked so, 32-bit Windows calls no handler that
    # points into them, which is what a SafeSEH table would give: GCC and
    # GNU ld make none. (x86-64 has no handler chain to overwrite; its
    # handlers come from the .pdata tables.)
    target_link_options(${target} PRIVATE -Wl,--no-seh)
  endif()
endfunction()
