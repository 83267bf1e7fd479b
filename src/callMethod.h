#pragma once
#include <string>

// Evaluates the call expressions of an action text: every call of a known function
// (iniGetString, msgPostMessage, msgSendMessage, msgBroadcastPostMessage,
// msgPostMessageEx, msgSendMessageEx, sleep, system, regFlushAllFile) is replaced by its
// result; all other text is copied. Parameters are taken as text, never evaluated.
std::string evaluateCalls(const std::string& text);
