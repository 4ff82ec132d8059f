/*
 * Checks the parser of the loopback configuration and that of UDP addresses, from fixed texts and
 * from generated ones. One full example file serves both as the expected good case and as the seed
 * that the fuzz test mutates. The other tests pin down what is refused, which line an error names
 * and where the limits on names and ports lie. A refused text has to leave the configuration
 * empty.
 */
#include "LoopbackConfig.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace tolvane::midi;

namespace {

// Packs many tolerated variations into one file: a byte order mark, CRLF and LF endings mixed,
// sections out of number order, inputs between outputs, blanks around '=', comments behind values,
// a missing technology and no line end after the last line.
const char kFullConfig[] =
    "\xEF\xBB\xBF# devices of the test\r\n"
    "[out1]\r\n"
    "name = Soft Synth   ; a synthesizer\r\n"
    "technology=synth\r\n"
    "send=127.0.0.1:21003\r\n"
    "[out0]\n"
    "name=S-16 Sim Out\n"
    "technology=port        ; port | synth\n"
    "send=127.0.0.1:21001   ; every short message\n"
    "[in0]\n"
    "name=S-16 Sim In\n"
    "listen=10.1.2.254:65535\n"
    "[out2]\n"
    "name=Broken \xC3\xA9\n"
    "send=127.0.0.1:1\n"
    "open_error=4\n"
    "send_error=67\n"
    "[in1]\n"
    "name=Stuck\n"
    "listen=0.0.0.0:21005\n"
    "open_error=2\n"
    "start_error=11";

}  // namespace

TEST(LoopbackConfig, ReadsDevicesInNumberOrderWithFaults) {
    const TLoopbackParseResult r = ParseLoopbackConfig(kFullConfig);
    ASSERT_TRUE(r.ok) << r.error;
    // The file names out1 first and out0 second; the parser has to place the devices by number,
    // not by position.
    ASSERT_EQ(r.config.outputs.size(), 3u);
    ASSERT_EQ(r.config.inputs.size(), 2u);

    const TLoopbackOutput& out0 = r.config.outputs[0];
    EXPECT_EQ(out0.name, u"S-16 Sim Out");
    EXPECT_EQ(out0.technology, TLoopbackTechnology::Port);
    EXPECT_EQ(out0.send, (TUdpAddress{0x7F000001, 21001}));
    // Zero stands for no fault, which is why the file itself may not say open_error=0 (see the
    // refused cases below).
    EXPECT_EQ(out0.openError, 0u);
    EXPECT_EQ(out0.sendError, 0u);

    EXPECT_EQ(r.config.outputs[1].name, u"Soft Synth");
    EXPECT_EQ(r.config.outputs[1].technology, TLoopbackTechnology::Synth);

    const TLoopbackOutput& out2 = r.config.outputs[2];
    // The two UTF-8 bytes C3 A9 become the single UTF-16 unit 00E9.
    EXPECT_EQ(out2.name, u"Broken \u00E9");
    // This section has no technology line, so Port is the default.
    EXPECT_EQ(out2.technology, TLoopbackTechnology::Port);
    EXPECT_EQ(out2.openError, 4u);
    EXPECT_EQ(out2.sendError, 67u);

    EXPECT_EQ(r.config.inputs[0].name, u"S-16 Sim In");
    EXPECT_EQ(r.config.inputs[0].listen, (TUdpAddress{0x0A0102FE, 65535}));
    EXPECT_EQ(r.config.inputs[1].openError, 2u);
    EXPECT_EQ(r.config.inputs[1].startError, 11u);
}

// A file without devices is valid, not an error; blank lines may hold spaces and tabs.
TEST(LoopbackConfig, EmptyAndCommentOnlyFilesHaveNoDevices) {
    for (const char* text : {"", "\n\n", "; nothing\n# here\r\n   \t\n"}) {
        const TLoopbackParseResult r = ParseLoopbackConfig(text);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.config.outputs.empty());
        EXPECT_TRUE(r.config.inputs.empty());
    }
}

TEST(LoopbackConfig, RejectsBadLinesNamingTheLine) {
    struct Case {
        const char* text;
        const char* lineText;  // expected start of the error
    };
    const Case cases[] = {
        {"name=x", "line 1:"},                                                    // key outside a section
        {"[out0]\nname=x\nsend=127.0.0.1:5\nbogus", "line 4:"},                   // no '='
        {"[out0\nname=x", "line 1:"},                                             // header without ']'
        {"[midi0]", "line 1:"},                                                   // unknown section
        {"[out01]", "line 1:"},                                                   // leading zero
        {"[out64]", "line 1:"},                                                   // too many devices
        {"[out-1]", "line 1:"},                                                   // sign
        {"[out0]\nname=a\nsend=1.2.3.4:5\n[out0]", "line 4:"},                    // section twice
        {"[out0]\nname=a\nname=b", "line 3:"},                                    // key twice
        {"[out0]\nlisten=1.2.3.4:5", "line 2:"},                                  // input key in an output
        {"[in0]\ntechnology=port", "line 2:"},                                    // output key in an input
        {"[in0]\nsend_error=4", "line 2:"},                                       // output fault in an input
        {"[out0]\nsend=1.2.3.4:5", "line 1:"},                                    // missing name
        {"[out0]\nname=a", "line 1:"},                                            // missing send
        {"[in0]\nname=a", "line 1:"},                                             // missing listen
        {"[out0]\nname=a\nsend=1.2.3.4:5\n[out2]\nname=b\nsend=1.2.3.4:6", "line 4:"},  // gap
        {"[in1]\nname=a\nlisten=1.2.3.4:5", "line 1:"},                           // does not start at 0
        {"[out0]\nname=a\nsend=1.2.3.4:5\ntechnology=midi", "line 1:"},           // technology
        {"[out0]\nname=\nsend=1.2.3.4:5", "line 1:"},                             // empty name
        {"[out0]\nname=12345678901234567890123456789012\nsend=1.2.3.4:5", "line 1:"},  // 32 characters
        {"[out0]\nname=\xC3\nsend=1.2.3.4:5", "line 1:"},                         // truncated UTF-8
        {"[out0]\nname=\xC0\xAF\nsend=1.2.3.4:5", "line 1:"},                     // overlong UTF-8
        {"[out0]\nname=\xED\xA0\x80\nsend=1.2.3.4:5", "line 1:"},                 // surrogate in UTF-8
        {"[out0]\nname=a\nsend=1.2.3.4:5\nopen_error=0", "line 1:"},              // zero code
        {"[out0]\nname=a\nsend=1.2.3.4:5\nsend_error=-4", "line 1:"},             // negative code
        {"[out0]\nname=a\nsend=1.2.3.4:5\nsend_error=4294967296", "line 1:"},     // code overflow
        {"[in0]\nname=a\nlisten=1.2.3.4:5\nstart_error=x", "line 1:"},            // code not a number
    };
    for (const Case& c : cases) {
        const TLoopbackParseResult r = ParseLoopbackConfig(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_TRUE(r.error.starts_with(c.lineText)) << c.text << " -> " << r.error;
        // Devices read before the bad line must not survive, or a caller could run with half a
        // configuration.
        EXPECT_TRUE(r.config.outputs.empty() && r.config.inputs.empty()) << c.text;
    }
}

// The limit matches WinMM, whose device names hold 32 UTF-16 units including the terminating zero.
TEST(LoopbackConfig, NamesUpTo31Utf16UnitsAreAccepted) {
    // 31 ASCII characters; and 15 characters outside the BMP (30 units) plus one.
    std::string longest = "[out0]\nname=" + std::string(31, 'x') + "\nsend=1.2.3.4:5";
    EXPECT_TRUE(ParseLoopbackConfig(longest).ok);
    std::string pairs = "[out0]\nname=";
    // Four bytes in UTF-8 but a surrogate pair in UTF-16, so 15 of them plus "a" are 61 bytes, 16
    // characters and 31 units. Just the count in units puts the limit between "a" and "ab".
    for (int i = 0; i < 15; ++i) pairs += "\xF0\x9F\x8E\xB9";  // U+1F3B9, two units each
    TLoopbackParseResult r = ParseLoopbackConfig(pairs + "a\nsend=1.2.3.4:5");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.outputs[0].name.size(), 31u);
    EXPECT_FALSE(ParseLoopbackConfig(pairs + "ab\nsend=1.2.3.4:5").ok);
}

// Covers the extremes of octets and ports and the near misses: too few or too many octets, an
// empty one, stray blanks, signs, host names, padded octets and IPv6.
TEST(LoopbackConfig, UdpAddresses) {
    struct Case {
        const char* text;
        bool ok;
        TUdpAddress address;
    };
    const Case cases[] = {
        {"127.0.0.1:21001", true, {0x7F000001, 21001}},
        {"255.255.255.255:65535", true, {0xFFFFFFFF, 65535}},
        {"0.0.0.0:1", true, {0, 1}},
        {"127.0.0.1:0", false, {}},
        {"127.0.0.1:65536", false, {}},
        {"127.0.0.1:", false, {}},
        {"127.0.0.1", false, {}},
        {"256.0.0.1:5", false, {}},
        {"1.2.3:5", false, {}},
        {"1.2.3.4.5:5", false, {}},
        {"1..3.4:5", false, {}},
        {"1.2.3.4 :5", false, {}},
        {"localhost:5", false, {}},
        {"0001.2.3.4:5", false, {}},
        {"1.2.3.4:+5", false, {}},
        {"[::1]:5", false, {}},
    };
    for (const Case& c : cases) {
        TUdpAddress a{};
        EXPECT_EQ(ParseUdpAddress(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.address) << c.text;
            // Formatting an accepted address must give back the very text it was parsed from.
            EXPECT_EQ(FormatUdpAddress(a), c.text);
        }
    }
    TUdpAddress a{};
    // Port 0 is refused by default, as in the table above, and accepted when the third argument
    // allows it.
    EXPECT_TRUE(ParseUdpAddress("127.0.0.1:0", a, true));
    EXPECT_EQ(a, (TUdpAddress{0x7F000001, 0}));
}

// Bounded fuzz: random bytes and mutations of a valid file never crash, and
// every accepted configuration keeps the documented limits.
TEST(LoopbackConfig, FuzzedInputIsRejectedOrWithinLimits) {
    // The fixed seed makes the generated texts the same on each run, so a failure can be repeated.
    std::mt19937 random(20261212);
    const std::string seed = kFullConfig;
    // Characters that mean something to the parser, letters of its keywords and some bytes above
    // ASCII, so that random text gets further than the first check more often.
    const std::string alphabet = "[]=;#\n\r .:0123456789outinamesdlchrypt_\xC3\xA9\xFF";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Even rounds damage the valid file slightly to reach deep into the parser; odd rounds
        // build short texts from nothing.
        if (round % 2 == 0) {
            text = seed;
            const int edits = 1 + static_cast<int>(random() % 8);
            // Stops once the text is empty, because the position below is taken modulo its size.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = random() % text.size();
                switch (random() % 3) {
                    case 0: text[at] = alphabet[random() % alphabet.size()]; break;
                    // Removes one to six bytes; erase itself stops at the end of the text.
                    case 1: text.erase(at, 1 + random() % 6); break;
                    default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                }
            }
        } else {
            text.resize(random() % 200);
            // About three in four bytes come from the alphabet; the rest can have any value,
            // including zero.
            for (char& c : text) c = static_cast<char>(random() % 4 ? alphabet[random() % alphabet.size()] : random());
        }
        const TLoopbackParseResult r = ParseLoopbackConfig(text);
        if (!r.ok) {
            ASSERT_TRUE(r.error.starts_with("line ")) << r.error;
            continue;
        }
        // Reached just for accepted texts: whatever the damage, the result must keep the same
        // limits that the fixed cases check.
        ASSERT_LE(r.config.outputs.size(), kMaxLoopbackDevices);
        ASSERT_LE(r.config.inputs.size(), kMaxLoopbackDevices);
        for (const auto& o : r.config.outputs) {
            ASSERT_FALSE(o.name.empty());
            ASSERT_LE(o.name.size(), kMaxLoopbackNameLength);
            ASSERT_NE(o.send.port, 0);
        }
        for (const auto& i : r.config.inputs) {
            ASSERT_FALSE(i.name.empty());
            ASSERT_LE(i.name.size(), kMaxLoopbackNameLength);
            ASSERT_NE(i.listen.port, 0);
        }
    }
}
