// Read-request parsing, option negotiation and the packets built by the
// TFTP server.
#include "netboot/tftp_packet.hpp"

#include <gtest/gtest.h>

using namespace velmio;
using namespace std::string_literals;

TEST(TFTPPacket, ParseRRQ) {
    // What OVMF sends: options after the mode, names in any case.
    auto r = parseRRQ("bootx64.efi\0octet\0tsize\0000\0BlkSize\0001468\0windowsize\0004\0"s);
    EXPECT_EQ(r.filename, "bootx64.efi");
    EXPECT_EQ(r.mode, "octet");
    EXPECT_EQ(r.options, (std::map<std::string, std::string>{{"blksize", "1468"}, {"tsize", "0"}, {"windowsize", "4"}}));

    // Names and values are trimmed; an empty name is dropped; the last of
    // a repeated name wins; a dangling name without value is ignored.
    r = parseRRQ("f\0netascii\0 BLKSIZE \0 1024 \0\0x\0blksize\0008\0tsize"s);
    EXPECT_EQ(r.filename, "f");
    EXPECT_EQ(r.options, (std::map<std::string, std::string>{{"blksize", "8"}}));

    // Without a NUL there is no name at all; an empty mode still counts.
    EXPECT_EQ(parseRRQ("no-terminator").filename, "");
    EXPECT_EQ(parseRRQ("").filename, "");
    EXPECT_EQ(parseRRQ("a\0"s).filename, "a");
    // The name is kept as sent (sanitising comes later).
    EXPECT_EQ(parseRRQ(" /Grub/x \0octet\0"s).filename, " /Grub/x ");
}

TEST(TFTPPacket, Opcode) {
    EXPECT_EQ(tftpOpcode("\x00\x01"s), 1);
    EXPECT_EQ(tftpOpcode("\x01\x02xx"s), 0x0102);
    EXPECT_EQ(tftpOpcode("\x01"), 0);
}

TEST(TFTPPacket, NegotiateOptions) {
    struct Case {
        std::map<std::string, std::string> opts;
        size_t block;
        int window;
        std::string oack;  // empty: no OACK
    } cases[] = {
        {{{"blksize", "1468"}, {"tsize", "0"}, {"windowsize", "4"}}, 1468, 4,
         "\0\6blksize\0001468\0tsize\0001234\0windowsize\0004\0"s},
        {{{"tsize", "999"}}, 512, 1, "\0\6tsize\0001234\0"s},
        {{{"blksize", "8"}, {"windowsize", "16"}}, 8, 16, "\0\6blksize\08\0windowsize\00016\0"s},
        {{{"blksize", "16384"}, {"windowsize", "1"}}, 16384, 1, "\0\6blksize\00016384\0windowsize\0001\0"s},
        {{{"blksize", "+1024"}}, 1024, 1, "\0\6blksize\0001024\0"s},
        // Out of range or not numbers: ignored, defaults apply, no OACK.
        {{{"blksize", "4"}, {"windowsize", "0"}}, 512, 1, ""},
        {{{"blksize", "7"}, {"windowsize", "65536"}}, 512, 1, ""},
        {{{"blksize", "1k"}, {"windowsize", "-4"}}, 512, 1, ""},
        // A larger window than the server sends is answered with its largest.
        {{{"blksize", "65464"}, {"windowsize", "64"}}, 512, 16, "\0\6windowsize\00016\0"s},
        {{{"windowsize", "17"}}, 512, 16, "\0\6windowsize\00016\0"s},
        {{{"windowsize", "65535"}}, 512, 16, "\0\6windowsize\00016\0"s},
        {{{"blksize", "99999999999999999999999"}, {"windowsize", "+-4"}}, 512, 1, ""},
        {{{"blksize", ""}, {"multicast", "1"}, {"timeout", "5"}}, 512, 1, ""},
    };
    for (const auto& c : cases) {
        auto n = negotiateOptions(c.opts, 1234);
        EXPECT_EQ(n.blockSize, c.block);
        EXPECT_EQ(n.windowSize, c.window);
        EXPECT_EQ(n.acked.empty() ? std::string() : buildOACK(n.acked), c.oack);
    }
}

TEST(TFTPPacket, ErrorAndData) {
    EXPECT_EQ(buildTFTPError(2, "Server TFTP in sola lettura"), "\0\5\0\2Server TFTP in sola lettura\0"s);
    unsigned char h[4];
    putDataHeader(h, 65535);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "\0\3\xff\xff"s);
    putDataHeader(h, 65536);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "\0\3\0\0"s);
    putDataHeader(h, 65538);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "\0\3\0\2"s);
}
