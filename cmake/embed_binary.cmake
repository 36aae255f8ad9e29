# tarnwick_embed_binary(<target> SYMBOL <name> FILE <path>)
# Builds an object library <target> that holds the bytes of FILE (usually
# generated at build time) in read-only data, between the hidden symbols
# <name> and <name>_end; C++ declares them as
#   extern "C" const unsigned char <name>[], <name>_end[];
# The bytes are pulled in by the assembler's .incbin, which keeps a blob of
# megabytes out of the C++ compiler. Assembly is not cached by ccache, and the
# object depends on FILE, so a changed blob is always re-embedded.
function(tarnwick_embed_binary TARGET)
  cmake_parse_arguments(ARG "" "SYMBOL;FILE" "" ${ARGN})
  set(assembly "${CMAKE_CURRENT_BINARY_DIR}/${ARG_SYMBOL}.S")
  file(CONFIGURE OUTPUT "${assembly}" CONTENT [[
  .section .rodata.@ARG_SYMBOL@,"a",@progbits
  .balign 16
  .globl @ARG_SYMBOL@
  .hidden @ARG_SYMBOL@
  .type @ARG_SYMBOL@, @object
@ARG_SYMBOL@:
  .incbin "@ARG_FILE@"
  .globl @ARG_SYMBOL@_end
  .hidden @ARG_SYMBOL@_end
@ARG_SYMBOL@_end:
  .byte 0
  .section .note.GNU-stack,"",@progbits
]] @ONLY)
  set_source_files_properties("${assembly}" PROPERTIES OBJECT_DEPENDS "${ARG_FILE}")
  add_library(${TARGET} OBJECT "${assembly}")
endfunction()
