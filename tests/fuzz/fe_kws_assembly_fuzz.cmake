veritalk_fuzz(fe_kws_assembly_fuzz LIBS frontend_dsp)
add_custom_command(TARGET fe_kws_assembly_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py fe_kws_assembly_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/fe_kws_assembly_fuzz
  VERBATIM)
