// protocol.h - protocol versions. Today only the identifiers the message
// codec chooses its forms by; the networking issue adds the protocol table.
#pragma once

// Enumerated identifiers, distinct from the numbers sent on the wire.
enum protocolversion_t : int {
    PROTOCOL_UNKNOWN = 0,
    PROTOCOL_VX7,
    PROTOCOL_VX6,
    PROTOCOL_VX5,
    PROTOCOL_VX4,
    PROTOCOL_VX3,
    PROTOCOL_VX2,
    PROTOCOL_VX1,
    PROTOCOL_TOLVAVX,
    PROTOCOL_VANDRELMOVIE,
    PROTOCOL_TOLVA,
    PROTOCOL_KJ,
    PROTOCOL_VANDRELBJP,
    PROTOCOL_VANDRELBJP2,
    PROTOCOL_VANDRELBJP3,
};

// A client slot's entity database, one kind per protocol family; today no
// protocol builds one.
struct entityframe_database_t;
struct entityframe4_database_t;
struct entityframe5_database_t;

void EntityFrame_FreeDatabase(entityframe_database_t *d);
void EntityFrame4_FreeDatabase(entityframe4_database_t *d);
void EntityFrame5_FreeDatabase(entityframe5_database_t *d);
