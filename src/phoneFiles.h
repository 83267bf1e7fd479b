#pragma once

// The phone's settings files and sections that many parts of the service read.
constexpr const char* kSystemIni = "/config/system/system.ini";
constexpr const char* kUserIni = "/config/user/user.ini";
constexpr const char* kAutopSection = "AutoProvision";
