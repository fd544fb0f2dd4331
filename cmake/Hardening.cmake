# Release builds are hardened as Debian builds its packages: checked libc calls, and relocations
# resolved and made read-only at start.
add_compile_options($<$<CONFIG:Release>:-D_FORTIFY_SOURCE=2>)
add_link_options($<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)
