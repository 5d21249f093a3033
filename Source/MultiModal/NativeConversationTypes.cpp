/*
 * Translates the engine's raw event numbers into the values the bridge hands to its delegate. The
 * route picks the delegate operation, and the other three functions fill in an argument for
 * particular routes, so their results mean something only once the route is known. They are pure
 * switches and arithmetic with no state, and a number they do not recognise gets a fallback value.
 */
#include "Source/MultiModal/NativeConversationTypes.h"

ConvDelegateRoute ConvDelegateRouteForEngineType(int32_t engineType) {
  switch (engineType) {
    case 9:
      return ConvDelegateRoute::dataReceived;
    case 10:
      return ConvDelegateRoute::soundLevel;
    case 11:
      return ConvDelegateRoute::stateChanged;
    case 16:
    case 17:
      return ConvDelegateRoute::connectionChanged;
    case 20:
      return ConvDelegateRoute::networkEvent;
    case 30:
      return ConvDelegateRoute::dataSend;
    case 31:
      return ConvDelegateRoute::request;
    default:
      return ConvDelegateRoute::event;
  }
}

// A cast would not do, since the numberings differ: engine 0 is failed, which is 3 here, while 0
// here means connected. Numbers with a route of their own, such as 9 or 16, also end as invalid.
ConvEventType ConvEventTypeForEngineType(int32_t engineType) {
  switch (engineType) {
    case 0:
      return ConvEventType::failed;
    case 1:
      return ConvEventType::connected;
    case 2:
      return ConvEventType::initialized;
    case 3:
      return ConvEventType::started;
    case 4:
      return ConvEventType::completed;
    case 5:
      return ConvEventType::sentenceBegin;
    case 6:
      return ConvEventType::sentenceEnd;
    case 7:
      return ConvEventType::dataOutputStarted;
    case 8:
      return ConvEventType::dataOutputCompleted;
    case 12:
      return ConvEventType::requestAccepted;
    case 13:
      return ConvEventType::requestDenied;
    case 14:
      return ConvEventType::voiceRequestAccepted;
    case 15:
      return ConvEventType::voiceRequestDenied;
    case 18:
      return ConvEventType::speechContent;
    case 19:
      return ConvEventType::respondingContent;
    case 21:
      return ConvEventType::keywordSpotted;
    case 22:
      return ConvEventType::keywordTrusted;
    case 23:
      return ConvEventType::voiceTimeout;
    case 29:
      return ConvEventType::otherMessage;
    default:
      return ConvEventType::invalid;
  }
}

int32_t ConvRequestTypeForSubType(int32_t subType) {
  // 32 gives 30 and 40 gives 38; 31 and 41 fall outside and give -1.
  if (subType >= 32 && subType <= 40) return subType - 2;
  return ConvRequestType::invalid;
}

int32_t ConvConnectedForEngineType(int32_t engineType) { return engineType == 17 ? 1 : 0; }
