#pragma once

// The phone's settings files and sections that many parts of the service read.
constexpr const char* SYSTEM_INI = "/config/system/system.ini";
constexpr const char* USER_INI = "/config/user/user.ini";
constexpr const char* AUTOP_SECTION = "AutoProvision";
