# Embeds `plist` in `target` as a Mac executable carries it: a section named
# __info_plist. ELF executables have no such linker option, so an assembler file makes
# the section. For the platforms built on Linux (sim, linux); needs enable_language(ASM).
function(meeting_audio_embed_info_plist target plist)
  set(INFO_PLIST ${plist})
  set(assembly ${CMAKE_CURRENT_BINARY_DIR}/${target}_info_plist.S)
  configure_file(${PROJECT_SOURCE_DIR}/resources/info_plist.S.in ${assembly} @ONLY)
  set_source_files_properties(${assembly} PROPERTIES OBJECT_DEPENDS ${plist})
  target_sources(${target} PRIVATE ${assembly})
endfunction()
