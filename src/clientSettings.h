#pragma once

// Set-up of the transfer library from the phone's settings.
bool applyClientSettings();    // once, when the service thread starts
bool refreshClientSettings();  // before each configuration download, for what the user can change
