veritalk_fuzz(ynn_kaldi_quant_fuzz LIBS quor_am)
add_custom_command(TARGET ynn_kaldi_quant_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py ynn_kaldi_quant_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/ynn_kaldi_quant_fuzz
  VERBATIM)
