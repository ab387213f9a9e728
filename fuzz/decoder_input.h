// The inputs of the decoder fuzzer: which decoder, the connection it decodes
// for, and the packet. Shared by the fuzz target and the corpus maker.
//
// Layout: selector, flags (DecoderFlag), column count (16 bits, little
// endian), columns already defined, the number k of recorded columns and k
// times (type, 16-bit flags); with DF_LOGIN the server greeting and the
// client's login reply, each behind a 16-bit length, that the handshake
// decoders see first; then the packet body, the rest of the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace dbtrawl::fuzz {

enum DecoderFlag : uint8_t {
    DF_VERBOSE = 0x01,
    DF_V40 = 0x02,
    DF_FROM_SERVER = 0x04,
    DF_FIELD_INFO = 0x08,
    DF_LOGIN = 0x10,
    DF_SIZE = 0x60, // value width for the number and float converters
    DF_ALT = 0x80,  // the second variant: a cut value, a hex-only dump
};

struct DecoderCase {
    uint8_t selector = 0;
    uint8_t flags = 0;
    uint16_t n_fields = 0;
    uint8_t fields_seen = 0;
    std::vector<std::array<uint8_t, 3>> columns;
    ByteVec greeting;
    ByteVec login;
    ByteVec body;
};

ByteVec encode(const DecoderCase& c);

// The targets after the rows of the state table.
enum Helper : uint8_t {
    ROW_VALUE,
    CONVERT_NUMBER,
    CONVERT_FLOAT,
    CONVERT_YEAR,
    CONVERT_DATE,
    CONVERT_DATETIME,
    CONVERT_TIME,
    DECODE_LEN,
    LENENC_STR,
    GET_ARG,
    DUMP,
    FLAG_LISTS,
    CURSOR,
    kHelpers
};

// Every row of the state table, in table order, then the helpers.
size_t decoder_targets();
size_t table_rows();
uint8_t helper_selector(Helper h);

enum class Outcome { no_packet, rejected, accepted };
// Runs one input: the chosen decoder on its packet, with the checks of the
// handler contract. Aborts when a check fails.
Outcome run_decoder_input(const uint8_t* data, size_t size);

} // namespace dbtrawl::fuzz
