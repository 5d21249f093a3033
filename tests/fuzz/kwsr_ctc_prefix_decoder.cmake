veritalk_fuzz(kwsr_ctc_prefix_decoder LIBS quor_kwsr)
# A seed of raw bytes, written when the target is built (no binary seed is committed).
add_custom_command(TARGET kwsr_ctc_prefix_decoder POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/binary_seeds.py ctc-prefix-odd
          ${VERITALK_BINARY_ROOT}/corpus/kwsr_ctc_prefix_decoder/odd
  VERBATIM)
