// Whether this process runs on a window station that no one can see: that of
// a service, which the programs it starts inherit, as when a deployment tool
// runs the installer as SYSTEM in session 0. The gate then shows no box, and
// the check looks at the users' desktops instead of its own.
#pragma once

#include "platform.h"

// The station's flags say whether it can be seen; a query that fails says
// nothing about the station, so the caller then goes on as usual.
static inline bool StationInvisible()
{
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationA(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags,
                                   &needed))
        return false;
    return (flags.dwFlags & WSF_VISIBLE) == 0;
}
