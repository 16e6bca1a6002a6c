// protocol.cpp - entity databases. No protocol builds one yet, so a client
// slot never holds one to free.
#include "net/protocol.h"

void EntityFrame_FreeDatabase(entityframe_database_t *)
{
}

void EntityFrame4_FreeDatabase(entityframe4_database_t *)
{
}

void EntityFrame5_FreeDatabase(entityframe5_database_t *)
{
}
