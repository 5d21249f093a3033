veritalk_fuzz(ynn_kaldi_nnet1_fuzz LIBS quor_am)
# The starting corpus is written by the build from the Kaldi network fixtures, with nets of
# the language-model components beside them.
add_custom_command(TARGET ynn_kaldi_nnet1_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/tests/common/engine_core/gen/make_kaldi_nets.py
          --fuzz-seeds-nnet1 ${VERITALK_BINARY_ROOT}/corpus/ynn_kaldi_nnet1_fuzz
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py ynn_kaldi_nnet1_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/ynn_kaldi_nnet1_fuzz
  VERBATIM)
