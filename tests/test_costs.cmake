# Read by ctest in every test program's folder once its tests are listed (tests/CMakeLists.txt):
# the longest tests get a COST, their seconds on two cores in the slowest of CI's builds, so that
# ctest starts them first. Without timings of an earlier run (a fresh clone, as in CI) ctest
# starts tests by number, and a long one started among the last leaves the other cores idle at
# the end of the run. A name of another folder, or one no longer there, is ignored: a stale entry
# costs only its place in the order.
set(_veritalk_test_costs
  "EchoPathWatch.TheFirstSecondAfterAChangeGainsOnTheWatchSwitchedOff" 71
  "TrainedMask.HeldOutScenes" 59
  "EchoPathWatch.TheShadowCostsADoubleTalkerNothing" 40
  "KwsDefaultResourcesTest.TenMinutesOfSpeechWithoutThePhraseWakeNothing" 48
  "WsDialogTest.StopRacingDeliveriesThatSendHumanSpeechNeverHangs" 42
  "InternalVadDialogTest.EveryDialogKeepsTakingTurnsWhenTheServiceCutsThemShort" 34
  "InternalVadDialogTest.AMinuteOfMusicAloneOpensAtMostOneTurn" 32
  "EarlyEchoTest.EchoIsCancelledAtEveryBulkDelay" 32
  "FeKwsPipelineTest.EchoReductionPerStageThroughTheTaps" 29
  "ExampleRunTest.ADefaultDialogKeepsTheConsoleQuiet" 26
  "KwsDuplexWakePhrase.TheWakeUpEventNamesAHostKeywordAsItsListWritesIt" 26
  "ConversationTest.CreateConnectDisconnectDestroyRepeatsWithoutLeavingAThread" 26
  "EchoPathWatch.SteadyEchoAndDoubleTalkAreNoChange" 25
  "VeritalkCredentialTest.OnlyASuccessStatusIsReadForCredentials" 24
  "StopThenExit/StopAtExitTest.EveryRunEndsCleanly/WithACallbackThatNeverReturns" 23
  "LinearEchoHarness.DelaySettlesOnTheEchoPath" 20
  "ExampleRun.ASilentInputGetsNoAnswer" 20
  "KwsDuplexWakePhrase.HostListWithAWordOutsideTheLexiconIsRefused" 20
  "FeKwsPipelineTest.BiasOnlyNoiseSuppressorTap" 18
  "VeritalkCredentialTest.StopCancelsAStalledRequestAndTheBoundEndsIt" 18
  "LinearEchoHarness.EchoReduction" 18
  "FilterTables.DesignScriptMakesTablesThatAgreeWithTheCommittedSource" 18
  "ExampleRunTest.PushToTalkTurnIsTheHostsPress" 17
  "KwsDuplexWakePhrase.KeywordFailuresNameTheWordOrTheFileInTheHostsError" 17
  "RtcInteractionProtocolTest.LongTextsAreCutInLogLinesButHandedUpWhole" 17
)
list(LENGTH _veritalk_test_costs _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _veritalk_test_costs ${_i} _name)
  list(GET _veritalk_test_costs ${_j} _cost)
  set_tests_properties("${_name}" PROPERTIES COST ${_cost})
endforeach()
