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
    // Calls only ever shrink the text, except the values they return (ini values, numbers).
    if (result.size() > text.size() + 64 * (text.size() / 8 + 1)) __builtin_trap();
    return 0;
}
