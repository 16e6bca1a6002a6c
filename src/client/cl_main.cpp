// cl_main.cpp - the client's user info.
#include "client/cl_main.h"

#include <cstring>
#include <strings.h>

#include "core/common_text.h"
#include "core/console.h"

constinit char cl_userinfo[MAX_USERINFO_STRING] = {};

static bool CL_InfoKeyRefused(const char *key, bool allowstarkey, bool allowmodel)
{
    return (key[0] == '*' && !allowstarkey) ||
           ((!strcasecmp(key, "pmodel") || !strcasecmp(key, "emodel")) && !allowmodel) ||
           std::strpbrk(key, "\t\n\r \"");
}

void CL_SetInfo(const char *key, const char *value, bool, bool allowstarkey, bool allowmodel, bool quiet)
{
    if (CL_InfoKeyRefused(key, allowstarkey, allowmodel) || std::strpbrk(value, "\n\r\"")) {
        if (!quiet)
            Con_Printf("Can't setinfo \"%s\" \"%s\"\n", key, value);
        return;
    }
    InfoString_SetValue(cl_userinfo, sizeof(cl_userinfo), key, value);
}
