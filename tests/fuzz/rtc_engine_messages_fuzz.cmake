veritalk_fuzz(rtc_engine_messages_fuzz LIBS convsdk_interaction convsdk_engine speech_client)
add_custom_command(TARGET rtc_engine_messages_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py rtc_engine_messages_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/rtc_engine_messages_fuzz
  VERBATIM)
