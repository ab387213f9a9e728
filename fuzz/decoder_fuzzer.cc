// Each decoder on its own: every row of the state table with the connection
// context taken from the input, the value converters and the wire readers.
// The input layout is described in decoder_input.h.
#include "decoder_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbtrawl::fuzz::run_decoder_input(data, size);
    return 0;
}
