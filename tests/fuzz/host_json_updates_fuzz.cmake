veritalk_fuzz(host_json_updates_fuzz LIBS source_multimodal convsdk_interaction convsdk_engine speech_client)
add_custom_command(TARGET host_json_updates_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/entry_seeds.py host_json_updates_fuzz
          ${VERITALK_BINARY_ROOT}/corpus/host_json_updates_fuzz
  VERBATIM)
