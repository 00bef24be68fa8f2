// Sample values the time-series tests write.
#pragma once
#include "Libs/Communication/ComValue.h"

inline ComValue Double(double d)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetDouble(&v, d, 1);
    v.size = 8;
    return v;
}

inline ComValue Bool(bool b)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_BOOL;
    v.value.BOOL = b ? 1 : 0;
    v.size = 1;
    return v;
}
