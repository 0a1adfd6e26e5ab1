# Debug information and the linker. Every test program links the whole stack statically, so the
# debug sections, copied, decompressed and compressed again in each of them, were most of the
# link time and of the build tree's size.
#
# Outside the sanitizer build the debug information stays in one .dwo file per object
# (-gsplit-dwarf): the linker no longer copies it into every program, and gdb reads it from the
# build tree. The sanitizer build keeps its line tables (-g1, small) inside the programs, where
# its reports are symbolised from. Both compress what is left (-gz) to keep the trees small.
include(CheckLinkerFlag)

option(CORVANE_SPLIT_DWARF "Keep debug information in .dwo files beside the objects" ON)
add_compile_options(-gz)
add_link_options(-gz)
if(CORVANE_SPLIT_DWARF AND NOT CORVANE_SANITIZE)
  add_compile_options(-gsplit-dwarf)
endif()

# LLD links these programs in about half the processor time of GNU ld; GNU ld stays the
# fallback where it is not installed.
option(CORVANE_USE_LLD "Link with LLD when it is installed" ON)
if(CORVANE_USE_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" CORVANE_HAVE_LLD)
  if(CORVANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
