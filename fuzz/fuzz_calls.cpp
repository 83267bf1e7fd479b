// Action texts through the call interpreter: no crash, no hang, no unbounded output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "callMethod.h"
#include "fuzzEnv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzenv::setUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string result = evaluateCalls(text);
    // Calls only ever shrink the text, except the values they return (ini values of the
    // root's small files, numbers, or a default written in the call). The text of an
    // unclosed call is scanned again, so each of the calls in it may return its default once
    // more: at most one text's length per call name ("sleep(" is the shortest).
    if (result.size() > text.size() + (text.size() / 6 + 1) * (text.size() + 64)) __builtin_trap();
    return 0;
}
