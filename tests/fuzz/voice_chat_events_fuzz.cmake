veritalk_fuzz(voice_chat_events_fuzz LIBS source_multimodal convsdk_engine)
add_custom_command(TARGET voice_chat_events_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py voice_chat_events_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/voice_chat_events_fuzz
  VERBATIM)
