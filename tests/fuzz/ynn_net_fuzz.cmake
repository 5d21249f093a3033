veritalk_fuzz(ynn_net_fuzz LIBS quor_am)
# The starting corpus is written by the build (no binary nets in the tree): the fixture nets and
# the hand-written hex net, into the corpus folder that scripts/fuzz hands to the target.
add_custom_command(TARGET ynn_net_fuzz POST_BUILD
  COMMAND ${VERITALK_PYTHON} ${VERITALK_ROOT}/tests/common/engine_core/gen/make_ynn_nets.py
          --fuzz-seeds ${VERITALK_BINARY_ROOT}/corpus/ynn_net_fuzz
  VERBATIM)
