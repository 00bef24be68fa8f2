#include "Libs/WStackRun.h"

void WStackRun_GuardFilesystem(const char* operation, const char* path)
{
    (void)operation;
    (void)path;
}

int WStackRun_OnPsramStack() { return 0; }
