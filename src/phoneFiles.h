#pragma once
#include <string>
#include <string_view>

// Names that many parts of the service share: the phone's settings files and sections,
// the message-queue names of the applications it talks to, and markers in provisioned values.
constexpr const char* kSystemIni = "/config/system/system.ini";
constexpr const char* kUserIni = "/config/user/user.ini";
// The factory copy of the system settings.
constexpr const char* kFactorySystemIni = "/phone/factory/system/system.ini";
constexpr const char* kAutopSection = "AutoProvision";

constexpr const char* kGuiApp = "app_hxPhone";
constexpr const char* kPnpThread = "app_PnpManger";  // the service's plug-and-play loop

// A provisioned value that asks for the factory setting instead.
constexpr const char* kFactoryMarker = "%NULL%";
constexpr const char* kFactoryMarkerAlt = "!NULL!";
inline bool isFactoryMarker(std::string_view value) { return value == kFactoryMarker || value == kFactoryMarkerAlt; }
