#include "decode/decode.h"
#include "wire/wire.h"

#include "support/builders.h"

namespace dbtrawl::test {
namespace {

class WireTest : public ProgramTest {};

TEST_F(WireTest, DecodeLenForms) {
    struct Case {
        const char* bytes;
        int code;
        uint64_t value;
    };
    const Case cases[] = {
        {"05", 1, 5},
        {"fb", 1, 251},
        {"fc 01 02", 2, 0x0201},
        {"fd 01 02 03", 3, 0x030201},
        {"fe 01 02 03 04 05 06 07 08", 8, 0x0807060504030201},
    };
    for (const Case& c : cases) {
        ByteVec b = hex(c.bytes);
        uint64_t value = 0;
        EXPECT_EQ(decode_len(b, value), c.code) << c.bytes;
        EXPECT_EQ(value, c.value) << c.bytes;
    }
    uint64_t value = 77;
    ByteVec ff = hex("ff");
    EXPECT_EQ(decode_len(ff, value), 0);
    EXPECT_EQ(value, 77u);
}

TEST_F(WireTest, DecodeLenNeverReadsPastTheEnd) {
    ByteVec b = hex("fe 01 02");
    uint64_t value = 0;
    EXPECT_EQ(decode_len(Bytes(b.data(), 3), value), 8);
    EXPECT_EQ(value, 0x0201u);
}

TEST_F(WireTest, G3) {
    ByteVec b = hex("01 02 03 ff");
    EXPECT_EQ(G3(b), 0x030201u);
}

TEST_F(WireTest, GetArgCutsAt4095Bytes) {
    bool cut = false;
    ByteVec pkt(5000, 'x');
    pkt[0] = 3;
    EXPECT_EQ(get_arg(pkt, cut).size(), 4095u);
    EXPECT_TRUE(cut);
    pkt.resize(4096);
    EXPECT_EQ(get_arg(pkt, cut).size(), 4095u);
    EXPECT_FALSE(cut);
    ByteVec two = hex("03 41");
    EXPECT_EQ(get_arg(two, cut), "A");
    ByteVec nul = hex("03 41 00 42");
    EXPECT_EQ(get_arg(nul, cut), std::string_view("A\0B", 3));
    ByteVec table = hex("04 41 00 42");
    EXPECT_EQ(get_arg(table, cut), "A");
}

TEST_F(WireTest, Dump) {
    ByteVec b = hex("03 73 65 6c 20");
    dump_pkt(out, b, false);
    EXPECT_EQ(output(), "::DUMP:: 03 s e l   ::DUMP::");
    dump_pkt(out, b, true);
    EXPECT_EQ(output(), "::DUMP:: 03 73 65 6c 20 ::DUMP::");
}

TEST_F(WireTest, FlagLists) {
    struct Case {
        bool caps;
        uint32_t word;
        const char* text;
    };
    const Case cases[] = {
        {false, 0, "(Status: )"},
        {false, 0x0002, "(Status: Auto-commit, )"},
        {false, 0x0202, "(Status: Auto-commit, No backslash escapes)"},
        {false, 0xfc00, "(Status: )"},
        {true, 0x00008, "(Caps: Connect w/DB, )"},
        {true, 0, "(Caps: )"},
        {true, 0x3ffff,
         "(Caps: Long password, Found rows, Get all column flags, Connect w/DB, No schema, "
         "Compression, ODBC client, LOAD DATA LOCAL, Ignore space, 4.1 protocol, Interactive, "
         "SSL, Ignore SIGPIPE, Transactions, Reserved, 4.1 authentication, Multi-statements, "
         "Multi-results)"},
    };
    for (const Case& c : cases) {
        if (c.caps)
            unmask_caps(ctx, c.word);
        else
            unmask_status(ctx, static_cast<uint16_t>(c.word));
        EXPECT_EQ(output(), c.text);
    }
}

TEST_F(WireTest, EscapesControlBytes) {
    ByteVec b = hex("41 0a 0d 09 1b 7f 5c c3 a9 01 00 42");
    out.escaped(b);
    EXPECT_EQ(output(), R"(A\n\r\t\x1b\x7f\\)"
                        "\xc3\xa9"
                        R"(\x01\x00B)");
}

// Every line printed is valid UTF-8, and no text reads as another: each
// byte outside a valid sequence is an escape, a backslash is doubled. The
// fast path takes sixteen bytes at a time, so each case also stands behind
// and before a run of plain bytes.
TEST_F(WireTest, EscapesWhatIsNotValidUtf8) {
    struct Case {
        const char* name;
        ByteVec bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"two-byte", hex("c3 a9"), "\xc3\xa9"},
        {"three-byte", hex("e2 82 ac"), "\xe2\x82\xac"},
        {"four-byte", hex("f0 9f 98 80"), "\xf0\x9f\x98\x80"},
        {"lone continuation", hex("80"), R"(\x80)"},
        {"0xff", hex("ff"), R"(\xff)"},
        {"overlong slash", hex("c0 af"), R"(\xc0\xaf)"},
        {"overlong three-byte", hex("e0 80 af"), R"(\xe0\x80\xaf)"},
        {"surrogate", hex("ed a0 80"), R"(\xed\xa0\x80)"},
        {"past U+10FFFF", hex("f4 90 80 80"), R"(\xf4\x90\x80\x80)"},
        {"sequence cut by the text's end", hex("e2 82"), R"(\xe2\x82)"},
        {"sequence cut by a plain byte", hex("e2 41"), R"(\xe2A)"},
        {"backslash", text("a\\nb"), R"(a\\nb)"},
        {"line break", text("a\nb"), R"(a\nb)"},
    };
    const std::string run(20, 'x');
    for (const Case& c : cases) {
        out.escaped(c.bytes);
        EXPECT_EQ(output(), c.shown) << c.name;
        out.escaped(text(run) + c.bytes + text(run));
        EXPECT_EQ(output(), run + c.shown + run) << c.name << ", among plain bytes";
    }
}

// The fast path passes valid UTF-8 sixteen bytes at a time and leaves the
// rest to the byte-wise path: each case stands at every place of a block
// (its bytes split by a block's end, cut by the text's end), between plain
// bytes, and shows as the byte-wise path shows it alone.
TEST_F(WireTest, EscapesUtf8AtEveryPlaceOfABlock) {
    struct Case {
        const char* name;
        ByteVec bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"U+0080", hex("c2 80"), "\xc2\x80"},
        {"U+07FF", hex("df bf"), "\xdf\xbf"},
        {"U+0800", hex("e0 a0 80"), "\xe0\xa0\x80"},
        {"U+D7FF", hex("ed 9f bf"), "\xed\x9f\xbf"},
        {"U+FFFF", hex("ef bf bf"), "\xef\xbf\xbf"},
        {"U+10000", hex("f0 90 80 80"), "\xf0\x90\x80\x80"},
        {"U+10FFFF", hex("f4 8f bf bf"), "\xf4\x8f\xbf\xbf"},
        {"letters", text("\xd0\xbf\xd1\x80\xd0\xb8\xe2\x82\xac\xf0\x9f\x98\x80"),
         "\xd0\xbf\xd1\x80\xd0\xb8\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"overlong two-byte", hex("c1 bf"), R"(\xc1\xbf)"},
        {"overlong four-byte", hex("f0 8f bf bf"), R"(\xf0\x8f\xbf\xbf)"},
        {"last surrogate", hex("ed bf bf"), R"(\xed\xbf\xbf)"},
        {"four-byte cut after three", hex("f0 9f 98"), R"(\xf0\x9f\x98)"},
        {"a continuation too many", hex("c3 a9 a9"),
         "\xc3\xa9"
         R"(\xa9)"},
        {"lead after lead", hex("e2 e2 82 ac"),
         R"(\xe2)"
         "\xe2\x82\xac"},
        {"control after a letter", hex("c3 a9 0a"),
         "\xc3\xa9"
         R"(\n)"},
        {"backslash after a letter", hex("c3 a9 5c"),
         "\xc3\xa9"
         R"(\\)"},
    };
    for (const Case& c : cases) {
        for (size_t before = 0; before <= 33; ++before) {
            for (size_t after = 0; after <= 17; ++after) {
                const std::string a(before, 'x');
                const std::string b(after, 'y');
                out.escaped(text(a) + c.bytes + text(b));
                EXPECT_EQ(output(), a + c.shown + b)
                    << c.name << ", " << before << " bytes before, " << after << " after";
            }
        }
    }
}

// A JSON string holds printable ASCII as it is and escapes the rest: the
// quote and the backslash, control bytes as \u00XX, a byte outside valid
// UTF-8 as \udcXX. Plain bytes go out in runs, so each case also stands
// between runs of every length up to a few.
TEST_F(WireTest, WritesJsonStrings) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"quote", "\"", R"(\")"},
        {"backslash", "\\", R"(\\)"},
        {"line break", "\n", R"(\u000a)"},
        {"NUL", std::string(1, '\0'), R"(\u0000)"},
        {"DEL", "\x7f", R"(\u007f)"},
        {"letter", "\xc3\xa9", "\xc3\xa9"},
        {"four-byte letter", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone continuation", "\x80", R"(\udc80)"},
        {"cut letter", "\xe2\x82", R"(\udce2\udc82)"},
        {"quotes around a word", "\"ab\"", R"(\"ab\")"},
    };
    for (const Case& c : cases) {
        for (size_t before = 0; before <= 3; ++before) {
            for (size_t after = 0; after <= 3; ++after) {
                const std::string a(before, 'x');
                const std::string b(after, 'y');
                put_json_string(out, a + c.text + b);
                EXPECT_EQ(output(), '"' + a + c.json + b + '"')
                    << c.name << ", " << before << " bytes before, " << after << " after";
            }
        }
    }
}

// Long runs of letters of two, three and four bytes come out whole.
TEST_F(WireTest, PassesLongUtf8Texts) {
    const char* const letters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a\xd0\xbf"};
    for (const char* l : letters) {
        std::string s;
        while (s.size() < 4096)
            s += l;
        out.escaped(std::string_view(s));
        EXPECT_EQ(output(), s) << l;
    }
}

TEST_F(WireTest, CursorStopsAtTheEnd) {
    ByteVec b = hex("01 02 03");
    Cursor c(b);
    uint32_t v = 7;
    EXPECT_FALSE(c.u32(v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(c.is_short());
    EXPECT_TRUE(c.at_end());
    Cursor d(b);
    uint16_t w = 0;
    EXPECT_TRUE(d.u16(w));
    EXPECT_EQ(w, 0x0201);
    EXPECT_EQ(d.cstr().size(), 1u);
    EXPECT_TRUE(d.is_short());
}

} // namespace
} // namespace dbtrawl::test
