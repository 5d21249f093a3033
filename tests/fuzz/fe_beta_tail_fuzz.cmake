veritalk_fuzz(fe_beta_tail_fuzz LIBS frontend_dsp)
# Seed with a model's end: written when the target is built (no binary seed is committed).
add_custom_command(TARGET fe_beta_tail_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/binary_seeds.py beta-tail
          ${VERITALK_BINARY_ROOT}/corpus/fe_beta_tail_fuzz/model_end.bin
  VERBATIM)
