// protocol_test.cpp - the protocol table's lookups and the command names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/protocol.h"

TEST(ProtocolTable, LookupsReturnTheFirstMatchingRow)
{
    struct name_case_t { const char *name; int expected; };
    // Case does not matter, but the whole name must match: "vx5" is found and "TOLVAVXX" is not.
    // The first element spells out its type so that the braced list's type can be deduced.
    for (const name_case_t &c : {name_case_t{"vx5", PROTOCOL_VX5}, {"VX7", PROTOCOL_VX7}, {"tolva", PROTOCOL_TOLVA},
                                 {"VandrelBJP3", PROTOCOL_VANDRELBJP3}, {"", 0}, {"VX8", 0}, {"TOLVAVXX", 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Protocol_EnumForName(c.name), c.expected);
    }
    // Two rows carry wire number 15, and the earlier one, TOLVAVX, answers. The way back has no
    // such conflict, so TOLVA also gives 15.
    EXPECT_EQ(Protocol_EnumForNumber(15), PROTOCOL_TOLVAVX);
    EXPECT_EQ(Protocol_EnumForNumber(250), PROTOCOL_VANDRELMOVIE);
    EXPECT_EQ(Protocol_EnumForNumber(0), 0);
    EXPECT_EQ(Protocol_EnumForNumber(3505), 0);
    EXPECT_EQ(Protocol_NumberForEnum(PROTOCOL_TOLVA), 15);
    EXPECT_EQ(Protocol_NumberForEnum(PROTOCOL_KJ), 28);
    EXPECT_EQ(Protocol_NumberForEnum(PROTOCOL_UNKNOWN), 0);
    EXPECT_STREQ(Protocol_NameForEnum(PROTOCOL_UNKNOWN), "UNKNOWN");
    // 15 is an enum value here, not the wire number; a value without a row gets the same name as
    // PROTOCOL_UNKNOWN.
    EXPECT_STREQ(Protocol_NameForEnum(protocolversion_t(15)), "UNKNOWN");
    EXPECT_STREQ(Protocol_NameForEnum(PROTOCOL_VANDRELMOVIE), "VANDRELMOVIE");
}

TEST(ProtocolTable, EveryEnumRoundTripsThroughItsNameAndNumber)
{
    // The loop counts through the enum values, so a protocol added after PROTOCOL_VANDRELBJP3 is
    // tested only once this bound is moved.
    for (int e = PROTOCOL_VX7; e <= PROTOCOL_VANDRELBJP3; e++) {
        SCOPED_TRACE(e);
        const auto p = protocolversion_t(e);
        EXPECT_EQ(Protocol_EnumForName(Protocol_NameForEnum(p)), p);
        // TOLVA shares its wire number with TOLVAVX, which comes first.
        EXPECT_EQ(Protocol_EnumForNumber(Protocol_NumberForEnum(p)), p == PROTOCOL_TOLVA ? PROTOCOL_TOLVAVX : p);
    }
}

TEST(ProtocolTable, NamesAreBlankSeparatedAndTruncated)
{
    const std::string all = "VX7 VX6 VX5 VX4 VX3 VX2 VX1 TOLVAVX TOLVA KJ VANDRELMOVIE VANDRELBJP VANDRELBJP2 VANDRELBJP3";
    char large[1400];
    Protocol_Names(large, sizeof(large));
    EXPECT_EQ(std::string(large), all);

    char small[12];
    std::memset(small, 'x', sizeof(small));
    // A size of 8 leaves seven characters and the terminator, "VX7 VX6", though the buffer itself
    // has 12 bytes.
    Protocol_Names(small, 8);
    EXPECT_EQ(std::string(small), all.substr(0, 7));
    EXPECT_EQ(small[8], 'x');              // nothing written past the size

    small[0] = 'x';
    // Size 0 must leave the buffer untouched, while size 1 has room for the terminator alone.
    Protocol_Names(small, 0);
    EXPECT_EQ(small[0], 'x');
    Protocol_Names(small, 1);
    EXPECT_EQ(small[0], 0);
}

TEST(ProtocolCommands, NamesMatchTheirBytes)
{
    struct name_case_t { int byte; const char *name; };
    for (const name_case_t &c : {name_case_t{svc_bad, "svc_bad"}, {svc_print, "svc_print"},
                                 {svc_spawnbinary, "OBSOLETE svc_spawnbinary"}, {svc_skybox, "svc_skybox"},
                                 {38, ""}, {49, ""}, {svc_downloaddata, "svc_downloaddata"},
                                 {svc_sound2, "svc_sound2"}, {svc_cszhentities, "svc_cszhentities"},
                                 {svc_pointparticles1, "svc_pointparticles1"}}) {
        SCOPED_TRACE(c.byte);
        ASSERT_NE(svc_names[c.byte], nullptr);
        EXPECT_STREQ(svc_names[c.byte], c.name);
    }
    // This entry is null, whereas 38 and 49 hold empty strings, so code that prints a name has to
    // check for null first.
    EXPECT_EQ(svc_names[63], nullptr);
}

TEST(EntityState, DefaultsAreTheDocumentedValues)
{
    const entity_state_t &d = entity_state_defaults;
    EXPECT_EQ(d.alpha, 255);
    EXPECT_EQ(d.scale, 16);
    EXPECT_EQ(d.glowcolor, 254);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(d.colormod[i], 32);
        EXPECT_EQ(d.glowmod[i], 32);
    }
    // The fields from here on are expected to stay at zero or null, unlike those above.
    EXPECT_EQ(d.number, 0);
    EXPECT_EQ(d.active, 0);
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(d.skeleton.model, nullptr);
}
