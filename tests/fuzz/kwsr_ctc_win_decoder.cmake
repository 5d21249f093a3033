veritalk_fuzz(kwsr_ctc_win_decoder LIBS quor_kwsr quor_am)
# Seeds written when the target is built (no binary seed is committed).
foreach(_seed peaks skipped)
  add_custom_command(TARGET kwsr_ctc_win_decoder POST_BUILD
    COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/binary_seeds.py ctc-win-${_seed}
            ${VERITALK_BINARY_ROOT}/corpus/kwsr_ctc_win_decoder/${_seed}
    VERBATIM)
endforeach()
