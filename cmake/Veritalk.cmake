# Shared build settings and helpers for every folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(LIBMD REQUIRED IMPORTED_TARGET libmd)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL 3 REQUIRED)

set(VERITALK_WARNINGS -Wall -Wextra)

if(VERITALK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VERITALK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VERITALK_SANITIZE)
  message(FATAL_ERROR "VERITALK_SANITIZE must be empty, address or thread")
endif()

# CI compiles each library in batches of its source files (see VERITALK_TEST_UNITY_BATCH): the
# standard and project headers are read once per batch. Off by default, where a compiler cache
# and an edit-one-file loop serve better. The files of a batch see each other's file-local
# names and macros: the batch gives each file's log tag (kTag, kSource) a name of its own, a
# file that leaves a macro defined or says "using namespace" compiles alone, and the test
# library_unity_batches fails when another name local to one file is a word of another file of
# its batch (cmake/check_unity_batches.py), where a call could silently pick the other file's
# function. A clash that the compiler reports ("redefinition of") or the test reports is mended
# by listing the file below (or renaming the name).
set(VERITALK_LIB_UNITY_BATCH 0 CACHE STRING "Source files per compiled batch of a library (0: each file alone)")
set(VERITALK_LIB_UNITY_ALONE
  Source/Base/OLQueueManager.cpp
  Source/Base/OLVoiceChatDebugger.cpp
  Source/Base/OLVoiceChatUsageTimeManager.cpp
  Source/Base/ORBDatePattern.cpp
  Source/MultiModal/MultiModalRequestParam.cpp
  Source/MultiModal/OLFailureText.cpp
  Source/MultiModal/VeritalkEnums.cpp
  Source/MultiModal/VeritalkInputLimits.cpp
  common/engine_core/am/ynn_net/blstm_layer.cpp
  common/engine_core/am/ynn_net/convolutional_layer.cpp
  common/engine_core/am/ynn_net/deep_fsmn_layer.cpp
  common/engine_core/am/ynn_net/fsmn_layer.cpp
  common/engine_core/am/ynn_net/layer_base.cpp
  common/engine_core/am/ynn_net/lstm_layer.cpp
  common/engine_core/am/ynn_net/project_blstm_layer.cpp
  common/engine_core/fe/pass_by_frondend/pass_by_frondend.cpp
  common/engine_core/fe/pitch_resample.cpp
  common/engine_core/fe/pitch_tracker.cpp
  common/engine_core/fe/split_radix_fft.cpp
  common/engine_core/fe/waveform2filterbank.cpp
  common/engine_core/fe/waveform2pitch.cpp
  common/engine_core/kaldi/convert_string.cpp
  common/engine_core/kaldi/io_funcs.cpp
  common/engine_core/kaldi/kaldi_vector.cpp
  common/engine_core/kws/kws_impl_grammar.cpp
  common/engine_core/kwsr/wfst_decoder_detect.cpp
  common/engine_core/kwsr/wfst_symbol_table.cpp
  common/engine_core/lex/sorted_pronunciation_lexicon.cpp
  common/engine_core/util/io_base.cpp
  common/engine_core/util/serialize_helper.cpp
  convsdk/engine/audio_engine.cpp
  convsdk/engine/audio_engine_vad.cpp
  convsdk/engine/audio_send_path.cpp
  convsdk/engine/conv_engine_io.cpp
  convsdk/interaction/multimodal_duplex_process_policy.cpp
  platform/ExitBarrier.cpp
  platform/HttpsService.cpp
  platform/MainQueue.cpp
  platform/ResourceFolder.cpp
  platform/ShareHook.cpp
  speech_client/duplex_request_generator_v2.cpp
  speech_client/duplex_v2_commands.cpp
  speech_client/qsp_session_duplex_v2.cpp
  speech_client/request_config_reader.cpp
  speech_client/transport/WebSocketTcpFrames.cpp)

function(veritalk_unity_batches name srcs)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -Werror=macro-redefined)
  else()
    # gcc takes an included source for a header and warns of its file-local types in classes.
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches)
  set(_count_c 0)
  set(_count_cxx 0)
  set(_text_c "")
  set(_text_cxx "")
  set(_batch_c 0)
  set(_batch_cxx 0)
  set(_batches)
  list(SORT srcs)
  list(APPEND srcs "<end>")
  foreach(_src IN LISTS srcs)
    if(_src STREQUAL "<end>")
      set(_flush c cxx)
    else()
      set(_flush)
      file(RELATIVE_PATH _rel ${VERITALK_ROOT} ${_src})
      file(STRINGS ${_src} _lines REGEX "^[ \t]*(#[ \t]*(define|undef)[ \t]+[A-Za-z_]|using[ \t]+namespace)")
      set(_defined)
      set(_alone OFF)
      foreach(_line IN LISTS _lines)
        if(_line MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
          list(APPEND _defined ${CMAKE_MATCH_1})
        elseif(_line MATCHES "^[ \t]*#[ \t]*undef[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
          list(REMOVE_ITEM _defined ${CMAKE_MATCH_1})
        elseif(_line MATCHES "^using[ \t]+namespace")
          set(_alone ON)
        endif()
      endforeach()
      if(NOT _defined AND NOT _alone AND NOT _rel IN_LIST VERITALK_LIB_UNITY_ALONE)
        if(_src MATCHES "\\.c$")
          set(_lang c)
        else()
          set(_lang cxx)
        endif()
        math(EXPR _i "${_count_${_lang}} + ${_batch_${_lang}} * ${VERITALK_LIB_UNITY_BATCH}")
        # Every file names its log tag kTag or kSource: each file's own under its own name.
        string(APPEND _text_${_lang}
          "#define kTag veritalk_batch_kTag_${_i}\n#define kSource veritalk_batch_kSource_${_i}\n"
          "#include \"${_src}\"\n#undef kTag\n#undef kSource\n")
        set_source_files_properties(${_src} PROPERTIES HEADER_FILE_ONLY ON)
        math(EXPR _count_${_lang} "${_count_${_lang}} + 1")
        if(_count_${_lang} EQUAL VERITALK_LIB_UNITY_BATCH)
          set(_flush ${_lang})
        endif()
      endif()
    endif()
    foreach(_lang IN LISTS _flush)
      if(_count_${_lang} GREATER 0)
        set(_file ${_dir}/batch_${_batch_${_lang}}.${_lang})
        if(_lang STREQUAL "cxx")
          set(_file ${_dir}/batch_${_batch_${_lang}}.cpp)
        endif()
        file(CONFIGURE OUTPUT ${_file} CONTENT "${_text_${_lang}}" @ONLY)
        list(APPEND _batches ${_file})
        math(EXPR _batch_${_lang} "${_batch_${_lang}} + 1")
        set(_count_${_lang} 0)
        set(_text_${_lang} "")
      endif()
    endforeach()
  endforeach()
  # A batch file of an earlier configure that no longer has files would mislead the check.
  file(GLOB _old ${_dir}/batch_*)
  foreach(_f IN LISTS _old)
    if(NOT _f IN_LIST _batches)
      file(REMOVE ${_f})
    endif()
  endforeach()
  target_sources(${name} PRIVATE ${_batches})
endfunction()

# Compile options of the libraries whose float results must repeat bit for bit across builds
# and kernel paths: no contraction of a * b + c into fused operations beyond those the code
# spells out (std::fma, intrinsics); loops vectorised without reassociation, which keeps every
# value and every sum's order; no errno or floating-point traps relied on, so square roots,
# clamps and selects vectorise too.
set(VERITALK_EXACT_FLOAT_OPTIONS -ffp-contract=off -ftree-vectorize -fno-math-errno
    -fno-trapping-math)

# veritalk_library(<name> [SOURCE_DIRS <dirs>...] [DEPS <targets>...])
# A static library of every .c/.cpp directly inside the calling folder (and inside each of
# SOURCE_DIRS, relative to it).
function(veritalk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;DEPS" ${ARGN})
  set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS ARG_SOURCE_DIRS)
    list(APPEND _dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(_srcs)
  foreach(d IN LISTS _dirs)
    file(GLOB _found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND _srcs ${_found})
  endforeach()
  if(NOT _srcs)
    # A folder whose code has not arrived yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VERITALK_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${VERITALK_ROOT})
  target_compile_options(${name} PRIVATE ${VERITALK_WARNINGS})
  if(VERITALK_LIB_UNITY_BATCH GREATER 1)
    veritalk_unity_batches(${name} "${_srcs}")
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VERITALK_LIBRARIES ${name})
endfunction()
