veritalk_fuzz(kwsr_pack_assembly_fuzz LIBS vks_kws vks_libvkkws quor_kwsr engine_core_util)
add_custom_command(TARGET kwsr_pack_assembly_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py kwsr_pack_assembly_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/kwsr_pack_assembly_fuzz
  VERBATIM)
