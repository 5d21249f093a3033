veritalk_fuzz(https_reply_fuzz LIBS platform)
add_custom_command(TARGET https_reply_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py https_reply_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/https_reply_fuzz
  VERBATIM)
