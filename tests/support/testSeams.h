#pragma once

// What tests, benchmarks and fuzz harnesses reach past the product's interface for, to start
// each case from a known state inside one process. Only their code includes this header;
// src/ has no path to it (tests/layers proves that), so the daemon cannot call a seam.

struct autoServerState;
class autoServerObject;

// Forgets every cached settings file, handle and monitor: each handle and monitor from before
// becomes invalid (never use one again) and unsaved edits are dropped.
void settingsSeamReset();

// Puts every transfer option back to its default (defined with the transfer library).
void dlSeamResetConfig();
// How many pull streams are open, to check that every stream was closed (defined with the
// transfer library).
int dlSeamOpenStreams();

// Puts the service into the given state (by default the one after construction) and stops
// the plug-and-play wait timer.
struct autoServerSeam {
    static void Reset(autoServerObject& server);
    static void Reset(autoServerObject& server, const autoServerState& state);
};
