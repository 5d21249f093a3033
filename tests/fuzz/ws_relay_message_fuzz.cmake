veritalk_fuzz(ws_relay_message_fuzz LIBS convsdk_interaction convsdk_engine speech_client)
add_custom_command(TARGET ws_relay_message_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py ws_relay_message_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/ws_relay_message_fuzz
  VERBATIM)
