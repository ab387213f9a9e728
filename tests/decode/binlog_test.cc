// A replica's commands and the binlog stream that answers them, packet by
// packet. The events are those a MariaDB 10.11 primary sent its replica
// (captured on the loopback interface), with their CRC32s as the server
// computed them, and events written out from the documented layouts.
#include <optional>
#include <ostream>
#include <string>

#include "decode/decode.h"
#include "state/state.h"
#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

// A stream packet: 0x00, then the event.
ByteVec streamed(const ByteVec& event) {
    return hex("00") + event;
}

// The stream's first, made-up ROTATE, with and without its CRC32 (the
// replica said SET @master_binlog_checksum, or the binlog has none).
const ByteVec kRotateCrc = hex("00 00 00 00 04 01 00 00 00 2c 00 00 00 00 00 00 00 20 00"
                               "04 00 00 00 00 00 00 00 62 69 6e 6c 6f 67 2e 30 30 30 30 30 31"
                               "e9 d2 ca 6e");
const ByteVec kRotatePlain = hex("00 00 00 00 04 01 00 00 00 28 00 00 00 00 00 00 00 20 00"
                                 "04 00 00 00 00 00 00 00 62 69 6e 6c 6f 67 2e 30 30 30 30 30 32");
const std::string kRotateText = "Binlog ROTATE <server 1, pos 0, 44 bytes, artificial> ";

// FORMAT_DESCRIPTION: binlog version 4, the server's version in 50 bytes,
// the time, header length 19, the post-header lengths, then the checksum
// algorithm and 4 checksum bytes.
ByteVec format_description(const ByteVec& trailer) {
    ByteVec version = text("10.11.19-MariaDB-0+deb12u1-log");
    version.resize(50);
    return hex("95 0b 2f 6b 0f 01 00 00 00 fc 00 00 00 00 01 00 00 00 00 04 00") + version +
           hex("95 0b 2f 6b 13 38 0d 00 08 00 12 00 04 04 04 04 12 00 00 e4 00 04 1a 08 00 00"
               "00 08 08 08 02 00 00 00 0a 0a 0a 00 00 00 00 00 00 0a 0a 0a") +
           ByteVec(119, 0) + hex("04 13 04 00 0d 08 08 08 0a 0a 0a") + trailer;
}
const ByteVec kFormatCrc = format_description(hex("01 77 c1 32 c1"));
const ByteVec kFormatNone = format_description(hex("00 e8 87 79 af"));

// QUERY: thread 8, time 0, schema length 4, error 0, status variables
// (26 bytes), "shop" NUL, the statement, its CRC32.
const ByteVec kQueryCrc =
    hex("a3 0b 2f 6b 02 01 00 00 00 60 00 00 00 b7 05 00 00 00 00"
        "08 00 00 00 00 00 00 00 04 00 00 1a 00"
        "00 00 00 00 01 01 00 00 20 54 00 00 00 00 06 03 73 74 64 04 21 00 21 00 08 00"
        "73 68 6f 70 00"
        "49 4e 53 45 52 54 20 49 4e 54 4f 20 74 31 20 56 41 4c 55 45 53 20 28 31 2c 27 61 27 29"
        "cb 9f f4 d8");
const std::string kQueryText =
    "Binlog QUERY <server 1, pos 1463, 96 bytes> shop: INSERT INTO t1 VALUES (1,'a')";

// A QUERY without checksum, no status variables and no schema.
ByteVec query(std::string_view statement) {
    const ByteVec body = hex("08 00 00 00 00 00 00 00 00 00 00 00 00 00") + text(statement);
    return binlog_event(2, static_cast<uint32_t>(1000 + 19 + body.size()), body);
}

// MariaDB's GTID 0-1-1 (sequence 1, domain 0, flags 0x29) with its CRC32.
const ByteVec kGtidCrc = hex("96 0b 2f 6b a2 01 00 00 00 2a 00 00 00 6f 01 00 00 08 00"
                             "01 00 00 00 00 00 00 00 00 00 00 00 29 00 00 00 00 00 00"
                             "a5 a9 a5 2e");

struct BinlogCase {
    const char* name;
    handler_fn handler;
    ByteVec body;
    std::optional<std::string> expected; // nullopt: refused, nothing printed
    BinlogChecksum checksum = BinlogChecksum::unknown;
    friend void PrintTo(const BinlogCase& c, std::ostream* os) { *os << c.name; }
};

const BinlogCase kCases[] = {
    // The replica's commands, as a MariaDB 10.11 replica sends them.
    {"RegisterSlave", pkt_register_slave,
     hex("15 02 00 00 00 00 00 00 42 ab 00 00 00 00 00 00 00 00"),
     "COM_Register Slave <server 2, port 43842>"},
    {"RegisterSlaveHidesThePassword", pkt_register_slave,
     hex("15 07 00 00 00 04 72 65 70 31 04 72 65 70 6c 06 73 65 63 72 65 74 ea 0c"),
     "COM_Register Slave <server 7, host rep1, user repl, port 3306>"},
    {"RegisterSlaveWithoutPortRejected", pkt_register_slave, hex("15 02 00 00 00 00 00 00 42"),
     std::nullopt},
    {"DumpByGtid", pkt_binlog_dump, hex("12 04 00 00 00 00 00 02 00 00 00"),
     "COM_Binlog Dump <server 2, at 4>"},
    {"DumpFromFile", pkt_binlog_dump,
     hex("12 e0 06 00 00 00 00 02 00 00 00") + text("binlog.000001"),
     "COM_Binlog Dump <server 2, binlog.000001 at 1760>"},
    {"DumpNonBlocking", pkt_binlog_dump,
     hex("12 04 00 00 00 01 00 00 00 00 00") + text("binlog.000002"),
     "COM_Binlog Dump <server 0, binlog.000002 at 4, non-blocking>"},
    // mariadb-binlog --read-from-remote-server.
    {"DumpAskingForAnnotations", pkt_binlog_dump,
     hex("12 04 00 00 00 03 00 00 00 00 00") + text("binlog.000001"),
     "COM_Binlog Dump <server 0, binlog.000001 at 4, non-blocking, annotate rows>"},
    {"DumpWithUnknownFlags", pkt_binlog_dump, hex("12 04 00 00 00 0c 00 02 00 00 00"),
     "COM_Binlog Dump <server 2, at 4, flags 12>"},
    {"DumpWithoutServerRejected", pkt_binlog_dump, hex("12 04 00 00 00 00 00 02 00"), std::nullopt},
    // MySQL's: flags 0x0004, server 3, name length 0, position 4, a GTID set
    // of 48 bytes (one source, one interval).
    {"DumpGtid", pkt_binlog_dump_gtid,
     hex("1e 04 00 03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 30 00 00 00") + ByteVec(48, 1),
     "COM_Binlog Dump GTID <server 3, at 4, gtid set 48 bytes>"},
    {"DumpGtidFromFile", pkt_binlog_dump_gtid,
     hex("1e 01 00 03 00 00 00 0d 00 00 00") + text("binlog.000001") +
         hex("9a 01 00 00 00 00 00 00"),
     "COM_Binlog Dump GTID <server 3, binlog.000001 at 410, non-blocking>"},
    {"DumpGtidByPosition", pkt_binlog_dump_gtid,
     hex("1e 02 00 03 00 00 00 0d 00 00 00") + text("binlog.000001") +
         hex("9a 01 00 00 00 00 00 00"),
     "COM_Binlog Dump GTID <server 3, binlog.000001 at 410>"},
    {"DumpGtidNameOverTheEndRejected", pkt_binlog_dump_gtid,
     hex("1e 00 00 03 00 00 00 40 00 00 00") + text("binlog.000001"), std::nullopt},

    // Checksums: the stream's first events say it by their own CRC32, the
    // FORMAT_DESCRIPTION by its algorithm, the others follow it.
    {"RotateWithChecksum", pkt_binlog_event, streamed(kRotateCrc),
     kRotateText + "binlog.000001 at 4"},
    {"RotateWithoutChecksum", pkt_binlog_event, streamed(kRotatePlain),
     "Binlog ROTATE <server 1, pos 0, 40 bytes, artificial> binlog.000002 at 4"},
    {"FormatDescriptionCrc32", pkt_binlog_event, streamed(kFormatCrc),
     "Binlog FORMAT_DESCRIPTION <server 1, pos 256, 252 bytes> "
     "10.11.19-MariaDB-0+deb12u1-log, checksum CRC32"},
    {"FormatDescriptionNone", pkt_binlog_event, streamed(kFormatNone),
     "Binlog FORMAT_DESCRIPTION <server 1, pos 256, 252 bytes> "
     "10.11.19-MariaDB-0+deb12u1-log, no checksum"},
    {"QueryWithChecksum", pkt_binlog_event, streamed(kQueryCrc), kQueryText, BinlogChecksum::crc32},
    {"QueryWithoutChecksum", pkt_binlog_event, streamed(query("DROP TABLE t1")),
     "Binlog QUERY <server 1, pos 1046, 46 bytes> DROP TABLE t1", BinlogChecksum::none},
    // Before the FORMAT_DESCRIPTION, the event's own CRC32 tells.
    {"QueryChecksumFoundByItsCrc", pkt_binlog_event, streamed(kQueryCrc), kQueryText},
    {"QueryEscapedAndCut", pkt_binlog_event,
     streamed(query("SELECT '\n\x1b" + std::string(5000, 'x') + "'")),
     "Binlog QUERY <server 1, pos 6044, 5044 bytes> SELECT '\\n\\x1b" + std::string(4085, 'x') +
         "::TRUNC::",
     BinlogChecksum::none},
    // A statement that sets a password hides it, as a command's text does.
    {"QuerySecretHidden", pkt_binlog_event, streamed(query("ALTER USER u IDENTIFIED BY 'pw'")),
     "Binlog QUERY <server 1, pos 1064, 64 bytes> ALTER USER u IDENTIFIED BY <secret>",
     BinlogChecksum::none},
    // Its statement compressed: the schema alone.
    {"QueryCompressed", pkt_binlog_event,
     streamed(binlog_event(165, 700,
                           hex("08 00 00 00 00 00 00 00 04 00 00 00 00") + text("shop") +
                               hex("00 0a 00 00 00 78 9c 4b 4c 4a 06 00"))),
     "Binlog QUERY_COMPRESSED <server 1, pos 700, 48 bytes> shop", BinlogChecksum::none},
    {"GtidWithChecksum", pkt_binlog_event, streamed(kGtidCrc),
     "Binlog GTID <server 1, pos 367, 42 bytes> 0-1-1"},

    // Semi-synchronous replication: 0xef and the ack flag before the event;
    // a timestamp whose low byte is 0xef is no such header.
    {"SemiSyncHeader", pkt_binlog_event, hex("00 ef 00") + kGtidCrc,
     "Binlog GTID <server 1, pos 367, 42 bytes, semi-sync> 0-1-1"},
    {"SemiSyncAckAsked", pkt_binlog_event, hex("00 ef 01") + kQueryCrc,
     "Binlog QUERY <server 1, pos 1463, 96 bytes, semi-sync, ack asked> shop: INSERT INTO t1 "
     "VALUES (1,'a')",
     BinlogChecksum::crc32},
    {"TimestampStartingWithEf", pkt_binlog_event,
     streamed(hex("ef 0b 2f 6b 10 01 00 00 00 1b 00 00 00 32 02 00 00 00 00"
                  "45 00 00 00 00 00 00 00")),
     "Binlog XID <server 1, pos 562, 27 bytes> xid 69", BinlogChecksum::none},
    {"SemiSyncAck", pkt_semi_sync_ack, hex("ef 86 07 00 00 00 00 00 00") + text("binlog.000001"),
     "Semi-sync ack <binlog.000001 at 1926>"},
    {"SemiSyncAckCutRejected", pkt_semi_sync_ack, hex("ef 86 07 00"), std::nullopt},

    // The other bodies that say most.
    {"Heartbeat", pkt_binlog_event, streamed(binlog_event(27, 1926, text("binlog.000001"), 0x20)),
     "Binlog HEARTBEAT <server 1, pos 1926, 32 bytes, artificial> binlog.000001",
     BinlogChecksum::none},
    {"AnnotateRows", pkt_binlog_event,
     streamed(binlog_event(160, 2000, text("INSERT INTO t2 VALUES (1)") + hex("00 00 00 00"))),
     "Binlog ANNOTATE_ROWS <server 1, pos 2000, 48 bytes> INSERT INTO t2 VALUES (1)",
     BinlogChecksum::crc32},
    // Table id 22, flags 1, "shop" and "t2", then the column types.
    {"TableMap", pkt_binlog_event,
     streamed(binlog_event(19, 496,
                           hex("16 00 00 00 00 00 01 00 04 73 68 6f 70 00 02 74 32 00") +
                               hex("02 03 fc 01 04 02"))),
     "Binlog TABLE_MAP <server 1, pos 496, 43 bytes> shop.t2", BinlogChecksum::none},
    {"GtidList", pkt_binlog_event,
     streamed(binlog_event(163, 295,
                           hex("02 00 00 00 00 00 00 00 01 00 00 00 0b 00 00 00 00 00 00 00"
                               "05 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00"))),
     "Binlog GTID_LIST <server 1, pos 295, 55 bytes> 0-1-11,5-2-3", BinlogChecksum::none},
    {"BinlogCheckpoint", pkt_binlog_event,
     streamed(binlog_event(161, 331, hex("0d 00 00 00") + text("binlog.000001"))),
     "Binlog BINLOG_CHECKPOINT <server 1, pos 331, 36 bytes> binlog.000001", BinlogChecksum::none},
    // MySQL's GTID: flags, the source's UUID, transaction 23.
    {"MysqlGtid", pkt_binlog_event,
     streamed(binlog_event(33, 500,
                           hex("01 3e 11 fa 47 71 ca 11 e1 9e 33 c8 0a a9 42 95 62") +
                               hex("17 00 00 00 00 00 00 00"))),
     "Binlog GTID <server 1, pos 500, 44 bytes> 3e11fa47-71ca-11e1-9e33-c80aa9429562:23",
     BinlogChecksum::none},
    {"RowsByNameAndSize", pkt_binlog_event, streamed(binlog_event(23, 535, hex("16 00 00 00"))),
     "Binlog WRITE_ROWS_V1 <server 1, pos 535, 23 bytes>", BinlogChecksum::none},
    {"UnknownType", pkt_binlog_event, streamed(binlog_event(200, 600, hex("01 02"))),
     "Binlog type 200 <server 1, pos 600, 21 bytes>", BinlogChecksum::none},
    {"ShorterThanAHeaderRejected", pkt_binlog_event, hex("00 a3 0b 2f 6b 02 01 00 00 00"),
     std::nullopt},
    {"NoEventMarkerRejected", pkt_binlog_event, hex("fe") + kGtidCrc, std::nullopt},
};

class BinlogTest : public DecoderTest, public ::testing::WithParamInterface<BinlogCase> {};

TEST_P(BinlogTest, Decodes) {
    const BinlogCase& c = GetParam();
    tag->state = STATE_BINLOG;
    tag->binlog.checksum = c.checksum;
    const uint8_t dir = c.handler == pkt_binlog_event ? ORIGIN_SERVER : ORIGIN_CLIENT;
    const Packet p =
        test_context.packet(*tag, dir, 0, Event::none, Bytes(c.body.data(), c.body.size()));
    EXPECT_EQ(c.handler(p), c.expected ? 1 : 0);
    EXPECT_EQ(output(), c.expected.value_or(""));
}

std::string binlog_case_name(const ::testing::TestParamInfo<BinlogCase>& p) {
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Binlog, BinlogTest, ::testing::ValuesIn(kCases), binlog_case_name);

// The FORMAT_DESCRIPTION decides for the events after it, and a new dump
// starts over.
TEST_F(DecoderTest, FormatDescriptionDecidesTheChecksumOfTheEventsAfterIt) {
    const ByteVec rotate = streamed(kRotateCrc);
    const ByteVec none = streamed(kFormatNone);
    const ByteVec crc = streamed(kFormatCrc);
    EXPECT_EQ(run(pkt_binlog_event, none), 1);
    EXPECT_EQ(tag->binlog.checksum, BinlogChecksum::none);
    EXPECT_EQ(run(pkt_binlog_event, crc), 1);
    EXPECT_EQ(tag->binlog.checksum, BinlogChecksum::crc32);
    const ByteVec dump = hex("12 04 00 00 00 00 00 02 00 00 00");
    EXPECT_EQ(run(pkt_binlog_dump, dump), 1);
    EXPECT_EQ(tag->binlog.checksum, BinlogChecksum::unknown);
    output();
    EXPECT_EQ(run(pkt_binlog_event, rotate), 1);
    EXPECT_EQ(output(), kRotateText + "binlog.000001 at 4");
}

TEST_F(DecoderTest, NameOfMysqlsGtidDump) {
    EXPECT_EQ(command_text(COM_BINLOG_DUMP_GTID), "Binlog Dump GTID");
}

} // namespace
} // namespace dbtrawl::test
